// One media slot of the new-card form: a path field, the file picker and a drop zone.
import { useState, type CSSProperties, type DragEvent } from "react";
import { convertFileSrc } from "../../core/bridge";
import { pickOneFile } from "../../core/shellApi";
import { AUDIO_EXTENSIONS, IMAGE_EXTENSIONS, fileName, zoneDropPath } from "./libraryForm";

export const pathInput: CSSProperties = {
  padding: "8px 12px",
  background: "#16213e",
  border: "1px solid #2a2a4a",
  borderRadius: 6,
  color: "#eaeaea",
  fontSize: 12,
  outline: "none",
  flex: 1,
  minWidth: 0,
};

const clearButton: CSSProperties = {
  background: "transparent",
  border: "none",
  color: "#666",
  fontSize: 13,
  padding: "4px 6px",
  cursor: "pointer",
};

export interface MediaZoneProps {
  testId: string;
  label?: string;
  kind: "audio" | "image";
  value: string;
  placeholder: string;
  hint: string;
  /** Lit by a file dragged over the window. */
  highlighted: boolean;
  onChange: (path: string) => void;
}

export function MediaZone(props: MediaZoneProps) {
  const [over, setOver] = useState(false);
  const lit = over || props.highlighted;

  const onDragOver = (e: DragEvent) => {
    e.preventDefault();
    setOver(true);
  };
  const onDrop = (e: DragEvent) => {
    e.preventDefault();
    setOver(false);
    const path = zoneDropPath(e.dataTransfer?.files);
    if (path !== null) props.onChange(path);
  };
  const browse = async () => {
    const filters =
      props.kind === "image"
        ? [{ name: "Image", extensions: IMAGE_EXTENSIONS }]
        : [{ name: "Audio", extensions: AUDIO_EXTENSIONS }];
    try {
      const picked = await pickOneFile(filters);
      if (typeof picked === "string" && picked !== "") props.onChange(picked);
    } catch (e) {
      console.error("File picker failed:", e);
    }
  };

  return (
    <div
      data-testid={props.testId}
      data-highlighted={lit ? "true" : undefined}
      onDragOver={onDragOver}
      onDragEnter={onDragOver}
      onDragLeave={() => setOver(false)}
      onDrop={onDrop}
      style={{
        flex: 1,
        border: `1px dashed ${lit ? "#e94560" : "#2a2a4a"}`,
        background: lit ? "#1a0a10" : "transparent",
        borderRadius: 6,
        padding: "10px 12px",
        transition: "border-color 0.15s, background 0.15s",
        display: "flex",
        flexDirection: "column",
        gap: 6,
      }}
    >
      {props.label && <FieldLabel text={props.label} />}
      <div style={{ display: "flex", gap: 6, alignItems: "center" }}>
        <input
          data-testid={`${props.testId}-path`}
          style={pathInput}
          value={props.value}
          placeholder={props.placeholder}
          onChange={(e) => props.onChange(e.target.value)}
        />
        <button
          type="button"
          data-testid={`${props.testId}-browse`}
          onClick={browse}
          style={{
            padding: "6px 12px",
            background: "#0f3460",
            color: "#eaeaea",
            fontSize: 13,
            border: "1px solid #2a2a4a",
            borderRadius: 6,
            cursor: "pointer",
          }}
        >
          Browse
        </button>
      </div>
      {props.value === "" ? (
        <div style={{ fontSize: 11, color: "#444", textAlign: "center" }}>{props.hint}</div>
      ) : (
        <div style={{ display: "flex", alignItems: "center", gap: 6 }}>
          {props.kind === "image" ? (
            <img
              data-testid={`${props.testId}-preview`}
              src={convertFileSrc(props.value)}
              alt=""
              style={{ width: 72, height: 54, objectFit: "cover", borderRadius: 4 }}
            />
          ) : (
            <span style={{ fontSize: 12, color: "#a0a0b0", overflow: "hidden", textOverflow: "ellipsis" }}>
              {fileName(props.value)}
            </span>
          )}
          <button type="button" data-testid={`${props.testId}-clear`} style={clearButton} onClick={() => props.onChange("")}>
            ✕
          </button>
        </div>
      )}
    </div>
  );
}

export function FieldLabel({ text }: { text: string }) {
  return (
    <span style={{ fontSize: 11, textTransform: "uppercase", color: "#a0a0b0", letterSpacing: "0.05em" }}>{text}</span>
  );
}
