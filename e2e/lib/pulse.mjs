// A PulseAudio server of the test's own, under `root`, whose default output is a null sink
// named `sink`. Ready once the server answers and has taken the sink as its default.
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

export async function startNullSink(root, { sink, rate = 48000 }) {
  const dir = join(root, "pulse");
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  const env = { ...process.env, HOME: dir, XDG_RUNTIME_DIR: dir, PULSE_SERVER: `unix:${dir}/native` };
  const child = spawn("pulseaudio", ["--daemonize=no", "--exit-idle-time=-1", "-n",
    `--load=module-native-protocol-unix socket=${dir}/native auth-anonymous=1`,
    `--load=module-null-sink sink_name=${sink} rate=${rate} channels=2`], { env, stdio: "ignore" });
  const exited = new Promise((r) => child.once("exit", r));
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
    await exited;
  };
  for (let i = 0; i < 200; i++) {
    try {
      execFileSync("pactl", ["set-default-sink", sink], { env, stdio: "ignore", timeout: 5000 });
      return { server: env.PULSE_SERVER, env, stop };
    } catch {
      await sleep(50);
    }
  }
  await stop();
  throw new Error("pulseaudio did not come up");
}
