// The chosen audio track's follower as its element shows it: `data-follower` is its state
// ("heard" while the track plays unmuted in step with the picture), `data-follower-trace` its
// last changes as JSON ({ at, from, to, step, v, a, why? }). A test waits on these for the
// track to be heard instead of hoping that some span of picture time is enough.

/**
 * Page code, put in a page script after its consts `sound` (the track's element) and `picture`
 * (the video element):
 *   followerState() — its state, or null where the element has none;
 *   followerTrace() — its trace as JSON text, or "no trace";
 *   heardFor() — how much picture time (s) it has been heard since its last change, or null;
 *   untilHeard(seconds, marks, ms, also) — resolves once it has been heard for `seconds` of
 *     picture time in one go and `also()` holds. It throws, with the trace and `marks` (the
 *     step's), when the track is not heard within `ms` of the wall clock, or not for that long
 *     within `ms` more.
 */
export const FOLLOWER = `
  const followerState = () => sound.getAttribute("data-follower");
  const followerTrace = () => sound.getAttribute("data-follower-trace") ?? "no trace";
  const heardFor = () => {
    if (followerState() !== "heard") return null;
    let since = null;
    try {
      since = JSON.parse(sound.getAttribute("data-follower-trace")).filter((c) => c.to === "heard").at(-1) ?? null;
    } catch {}
    return since ? picture.currentTime - since.v : null;
  };
  const untilHeard = async (seconds, marks, ms = 30000, also = () => true) => {
    let end = performance.now() + ms;
    let first = true;
    for (;;) {
      const heard = heardFor();
      if (heard !== null && first) {
        first = false;
        end = performance.now() + ms;
      }
      if (heard !== null && heard >= seconds && also()) return;
      if (performance.now() > end) {
        throw new Error((first ? "the chosen track was not heard within " + ms + " ms"
          : "the chosen track was not heard for " + seconds + " s of picture in one go within " + ms + " ms of its first being heard") +
          " (state " + followerState() + ", picture at " + picture.currentTime.toFixed(2) + (picture.paused ? ", paused" : "") +
          "); the follower's trace: " + followerTrace() + "; the step's marks: " + JSON.stringify(marks));
      }
      await new Promise((r) => setTimeout(r, 20));
    }
  };
`;
