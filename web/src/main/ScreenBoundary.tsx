// One screen's rendering failure stays in that screen: the navigation and the other screens
// go on working, and the learner sees what went wrong where the screen would be.
import { Component, type ErrorInfo, type ReactNode } from "react";
import { errorLineStyle } from "./errorLine";
import { errorText } from "./library/libraryForm";

interface Props {
  name: string;
  children: ReactNode;
}

export class ScreenBoundary extends Component<Props, { error: unknown; failed: boolean }> {
  state = { error: null as unknown, failed: false };

  static getDerivedStateFromError(error: unknown) {
    return { error, failed: true };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    console.error(`The ${this.props.name} screen failed:`, error, info.componentStack);
  }

  render() {
    if (!this.state.failed) return this.props.children;
    return (
      <div data-testid="screen-error" style={{ padding: 24 }}>
        <div style={{ ...errorLineStyle, whiteSpace: "pre-wrap" }}>
          {`The ${this.props.name} screen failed: ${errorText(this.state.error)}`}
        </div>
      </div>
    );
  }
}
