// What the Video screen's parts share: one task at a time, and one banner for what went wrong.

export type BusyState = "idle" | "probing" | "transcoding" | "extracting" | "extracting-audio" | "transcribing";

export interface ScreenStatus {
  setBusyState: (state: BusyState) => void;
  setErrorMessage: (text: string | null) => void;
}

export const message = (e: unknown) => (e instanceof Error ? e.message : String(e));
