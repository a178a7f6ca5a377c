import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "../core/styles.css";
import { exposeStateForAutomation } from "../core/automation";
import { AppShell } from "./AppShell";

exposeStateForAutomation();
createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <AppShell />
  </StrictMode>,
);
