// One audio clip at a time per window: a card's sentence audio, its word audio, a clip from the
// Library. Starting one stops the one before; a clip that cannot play is ignored.
import { convertFileSrc } from "../../core/bridge";

let current: HTMLAudioElement | null = null;

export function playClip(path: string): void {
  try {
    current?.pause();
    const clip = new Audio(convertFileSrc(path));
    current = clip;
    const started = clip.play();
    if (started && typeof started.catch === "function") started.catch(() => {});
  } catch {
    // A missing or unreadable file is not worth telling the learner about mid-review.
  }
}
