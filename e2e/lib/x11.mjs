// Small X11 queries through xdotool / xwininfo, for checking real window state.
import { execFileSync } from "node:child_process";

function run(cmd, args, env) {
  try {
    return execFileSync(cmd, args, { env, encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] }).trim();
  } catch (e) {
    return (e.stdout ?? "").toString().trim();
  }
}

/** Top-level windows of the program that are mapped (viewable), with name and geometry. */
export function programWindows(env, { onlyVisible = true } = {}) {
  const ids = run("xdotool", ["search", ...(onlyVisible ? ["--onlyvisible"] : []), "--class", "quorvilanth"], env)
    .split("\n")
    .filter(Boolean);
  return ids.map((id) => {
    const info = run("xwininfo", ["-id", id], env);
    const num = (label) => Number((info.match(new RegExp(`${label}:\\s+(-?\\d+)`)) ?? [])[1]);
    const name = run("xdotool", ["getwindowname", id], env);
    return {
      id,
      name,
      x: num("Absolute upper-left X"),
      y: num("Absolute upper-left Y"),
      width: num("Width"),
      height: num("Height"),
      depth: num("Depth"),
      mapped: /Map State: IsViewable/.test(info),
      // Tooltips and menus: not windows the window manager manages.
      overrideRedirect: /Override Redirect State: yes/.test(info),
    };
  });
}
