import { createRoot } from "react-dom/client";
import { OverlayApp } from "./OverlayApp";

createRoot(document.getElementById("root")!).render(<OverlayApp />);
