import { useEffect, useState } from "react";
import { windowLabel } from "../core/bridge";

// Placeholder shell until the main window's screens land.
export function App() {
  const [label, setLabel] = useState("");
  useEffect(() => setLabel(windowLabel()), []);
  return (
    <main style={{ fontFamily: "sans-serif", padding: 24 }}>
      <h1>Quorvilanth</h1>
      <p data-testid="window-label">{label}</p>
    </main>
  );
}
