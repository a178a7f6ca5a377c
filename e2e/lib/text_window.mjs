// The text window fixture (tests/screen/text_window_fixture.cpp): a window of its own process
// drawing lines of Japanese text, driven one command a line ("show TEXT", "clear", "title TEXT",
// "resize WxH", "unmap", "map", "close", "quit"), each answered with one line.
import { spawn } from "node:child_process";
import { resolve } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

export const TEXT_WINDOW = resolve(
  process.env.QRV_TEXT_WINDOW ?? new URL("../../build/tests/screen/qrv_text_window_fixture", import.meta.url).pathname,
);

/** Starts the fixture on the launch's display; resolves once its window is viewable. */
export async function startTextWindow(env, args = []) {
  const child = spawn(TEXT_WINDOW, args, { env, stdio: ["pipe", "pipe", "inherit"] });
  let buffer = "";
  const waiting = [];
  child.stdout.on("data", (d) => {
    buffer += d.toString();
    let nl;
    while ((nl = buffer.indexOf("\n")) >= 0) {
      const line = buffer.slice(0, nl);
      buffer = buffer.slice(nl + 1);
      const w = waiting.shift();
      if (w) w(line);
    }
  });
  const nextLine = (ms = 30000) =>
    Promise.race([
      new Promise((res) => waiting.push(res)),
      sleep(ms).then(() => {
        throw new Error("the text window did not answer");
      }),
    ]);
  const first = await nextLine();
  const [, decimal] = first.split(" ");
  return {
    id: Number(decimal),
    child,
    /** Sends one command and resolves with the fixture's answer. */
    async command(line) {
      const answer = nextLine();
      child.stdin.write(line + "\n");
      return answer;
    },
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      const gone = new Promise((res) => child.once("exit", res));
      child.kill("SIGTERM");
      await Promise.race([gone, sleep(3000)]);
      if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
    },
  };
}
