import { useEffect, useRef, useState } from "react";
import { listen } from "./bridge";

export const TOAST_MS = 3500;

export function HotkeyToast() {
  const [text, setText] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => {
    let unmounted = false;
    let stop: (() => void) | null = null;
    listen<string>("hotkey-feedback", (e) => {
      setText(e.payload);
      if (timer.current) clearTimeout(timer.current);
      timer.current = setTimeout(() => setText(null), TOAST_MS);
    }).then(
      (un) => {
        if (unmounted) un();
        else stop = un;
      },
      (e) => console.warn("[hotkeys] could not listen to hotkey-feedback:", e),
    );
    return () => {
      unmounted = true;
      if (timer.current) clearTimeout(timer.current);
      stop?.();
    };
  }, []);

  if (!text) return null;
  return (
    <div
      data-testid="hotkey-toast"
      style={{
        position: "fixed",
        bottom: 14,
        left: "50%",
        transform: "translateX(-50%)",
        background: "#0f3460",
        border: "1px solid #e94560",
        color: "#eaeaea",
        padding: "6px 16px",
        borderRadius: 8,
        fontSize: 13,
        zIndex: 9999,
        pointerEvents: "none",
        // A long error text wraps inside the window instead of running off both sides.
        width: "max-content",
        maxWidth: "calc(100vw - 28px)",
        whiteSpace: "pre-wrap",
        overflowWrap: "anywhere",
        textAlign: "center",
      }}
    >
      {text}
    </div>
  );
}
