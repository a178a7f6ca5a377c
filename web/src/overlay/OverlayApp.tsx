import { windowLabel } from "../core/bridge";

// Placeholder until the overlay's interface lands.
export function OverlayApp() {
  return <div data-testid="window-label">{windowLabel()}</div>;
}
