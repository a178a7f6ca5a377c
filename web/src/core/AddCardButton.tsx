import { useEffect, useRef, useState } from "react";
import type { CaptureEntry } from "./capture";
import { addCardFromCapture, type AddCardInput } from "./cardMaking";

type Phase = "idle" | "saving" | "saved";

/** `capture`: the line the card comes from when it is not this window's current one. */
export function AddCardButton(props: AddCardInput & { capture?: CaptureEntry }) {
  const [phase, setPhase] = useState<Phase>("idle");
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);

  const onClick = async () => {
    if (phase !== "idle") return;
    setPhase("saving");
    try {
      await addCardFromCapture({
        word: props.word,
        sentence: props.sentence,
        reading: props.reading,
        definition: props.definition,
        pitchNum: props.pitchNum,
        pitchPattern: props.pitchPattern,
      }, props.capture);
      setPhase("saved");
      timer.current = setTimeout(() => setPhase("idle"), 2000);
    } catch (e) {
      console.error("Failed to save card:", e);
      setPhase("idle");
    }
  };

  return (
    <button
      type="button"
      data-testid="add-card-button"
      onClick={onClick}
      disabled={phase === "saving"}
      style={{
        marginTop: 10,
        padding: "6px 14px",
        color: "#fff",
        border: "none",
        borderRadius: 6,
        fontSize: 13,
        fontWeight: 600,
        transition: "background 0.2s",
        background: phase === "saved" ? "#27ae60" : "#e94560",
        cursor: phase === "saving" ? "wait" : "pointer",
      }}
    >
      {phase === "saving" ? "Saving…" : phase === "saved" ? "✓ Saved!" : "+ Add Card (Alt+A)"}
    </button>
  );
}
