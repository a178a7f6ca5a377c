import type { CSSProperties } from "react";

/** The theme's one look for a failure shown as text in a screen. */
export const errorLineStyle: CSSProperties = {
  background: "#4a0010",
  border: "1px solid #e94560",
  borderRadius: 6,
  padding: "10px 14px",
  color: "#ff8a9e",
  fontSize: 13,
};
