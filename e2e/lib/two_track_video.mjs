// The two-track video of the track tests and the track benchmark: a test picture with a tone at
// each whole second of each audio track, its pitch telling the track and the second (modulo 5),
// and a third track in a format the web view is left without a decoder for.
import { execFileSync } from "node:child_process";

export const RATE = 48000;
// Pitches of the tones of the first track and of the second, by the second modulo 5.
export const OWN = [440, 520, 600, 680, 760];
export const OTHER = [1200, 1320, 1440, 1560, 1680];
export const BURST = 0.12;

function ffmpeg(...args) {
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", ...args]);
}

const tones = (pitches) =>
  `aevalsrc='if(lt(mod(t,1),${BURST}),0.5*sin(2*PI*(${pitches[0]}+${pitches[1] - pitches[0]}*mod(floor(t),5))*t),0)':s=${RATE}:d=90`;

/** Writes the video to `movie`: 90 s, tracks jpn (OWN), eng (OTHER) and fra (OTHER, ALAC). */
export function makeTwoTrackVideo(movie) {
  ffmpeg("-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=90", "-f", "lavfi", "-i", tones(OWN),
    "-f", "lavfi", "-i", tones(OTHER), "-map", "0:v", "-map", "1:a", "-map", "2:a", "-map", "2:a",
    "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "25", "-c:a", "aac", "-b:a", "96k", "-c:a:2", "alac",
    "-metadata:s:a:0", "language=jpn", "-metadata:s:a:1", "language=eng", "-metadata:s:a:2", "language=fra", movie);
}
