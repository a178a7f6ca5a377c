import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "../core/styles.css";
import { exposeStateForAutomation } from "../core/automation";
import { OverlayApp } from "./OverlayApp";

exposeStateForAutomation();
createRoot(document.getElementById("overlay-root")!).render(
  <StrictMode>
    <OverlayApp />
  </StrictMode>,
);
