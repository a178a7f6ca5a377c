// The exit of the real program with everything running at once: text capture (a Luna WebSocket
// peer and a fake text-hooker host), an OCR session on a real X window whose request our fixture
// sidecar never answers, loopback on a real PulseAudio null sink, and the screen recording by
// real ffmpeg. Closing the main window ends it all in a few seconds: the recorder is asked to
// finish with "q" before any child is signalled (its file reads to its end), no child is left,
// and the program's own threads are joined before it exits.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { createServer } from "node:http";
import { chmodSync, copyFileSync, existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { BINARY, launch, makeProfile, programPid, processRunning as running, startProcess } from "./lib/harness.mjs";
import { programWindows } from "./lib/x11.mjs";
import { startTextWindow } from "./lib/text_window.mjs";
import { startWsServer } from "./lib/ws_server.mjs";
import { launchPlain, waitFor } from "./lib/plain.mjs";

const ROOT = new URL("../", import.meta.url).pathname;
const FAKE_HOST = join(ROOT, "build/tests/capture/qrv_fake_hooker_host");

// pyenv's shims read standard input before they hand over to Python and would swallow the
// sidecar's first request: the program gets a search path without them.
const PLAIN_PATH = process.env.PATH.split(":").filter((d) => d && !d.includes("/.pyenv/")).join(":");

// pid -> command line of every process whose parent is `parent`.
function childrenOf(parent) {
  const out = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (ppid === parent) out.set(Number(name), readFileSync(`/proc/${name}/cmdline`, "utf8").split("\0").join(" "));
    } catch {}
  }
  return out;
}

// The names of the threads of `pid`, as the system shows them.
function threadNames(pid) {
  const names = [];
  for (const tid of readdirSync(`/proc/${pid}/task`)) {
    try {
      names.push(readFileSync(`/proc/${pid}/task/${tid}/comm`, "utf8").trim());
    } catch {}
  }
  return names;
}

describe("exit with capture, OCR, loopback and recording running", () => {
  let app;
  let pulse;
  let luna;
  let game;
  const profile = makeProfile();
  const bin = join(profile.root, "bin");
  const recorderLog = join(profile.root, "recorder.log");
  const leftovers = [];

  before(async () => {
    // A private PulseAudio with a null sink as the default output.
    const sock = join(profile.root, "pulse-native");
    const pulseEnv = { PATH: process.env.PATH, HOME: profile.HOME, XDG_RUNTIME_DIR: profile.XDG_RUNTIME_DIR, PULSE_SERVER: `unix:${sock}` };
    pulse = startProcess("pulseaudio", [
      "--daemonize=no", "--exit-idle-time=-1", "-n", "--disable-shm",
      `--load=module-native-protocol-unix socket=${sock} auth-anonymous=1`,
      "--load=module-null-sink sink_name=qrv_exit rate=48000 channels=2",
    ], pulseEnv);
    for (let i = 0; ; i++) {
      try {
        execFileSync("pactl", ["info"], { env: pulseEnv, stdio: "ignore" });
        break;
      } catch {
        if (i > 300) throw new Error(`pulseaudio did not come up: ${pulse.out.text}`);
        await sleep(100);
      }
    }

    // The real ffmpeg behind a wrapper that notes how the recorder ended: "exit N" when ffmpeg
    // ended by itself (after "q"), "TERM" when a termination reached the wrapper first. A
    // command started with & reads /dev/null unless given another input, hence fd 3.
    const realFfmpeg = execFileSync("sh", ["-c", "command -v ffmpeg"], { encoding: "utf8", env: { PATH: PLAIN_PATH } }).trim();
    mkdirSync(bin, { recursive: true });
    writeFileSync(
      join(bin, "ffmpeg"),
      `#!/bin/sh
trap 'echo TERM >> "${recorderLog}"' TERM
exec 3<&0
"${realFfmpeg}" "$@" 0<&3 3<&- &
child=$!
while :; do
  wait $child
  rc=$?
  kill -0 $child 2>/dev/null || break
done
echo "exit $rc" >> "${recorderLog}"
exit $rc
`,
    );
    chmodSync(join(bin, "ffmpeg"), 0o755);

    // The OCR fixture sidecar, which takes every request and answers none.
    mkdirSync(join(profile.root, "python"), { recursive: true });
    copyFileSync(join(ROOT, "tests/screen/ocr_sidecar.py"), join(profile.root, "python", "ocr_sidecar.py"));
    writeFileSync(join(profile.root, "python", "ocr_sidecar_mode"), "silent");
    // Without a script the fake host stays until it is ended.
    mkdirSync(join(profile.root, "hooker"), { recursive: true });
    copyFileSync(FAKE_HOST, join(profile.root, "hooker", "LunaHostCLI64.exe"));

    luna = await startWsServer({ path: "/api/ws/text/origin" });
    app = await launch({
      profile,
      cwd: profile.root,
      wm: true,
      keepProfile: true,
      env: { PATH: `${bin}:${PLAIN_PATH}`, PULSE_SERVER: `unix:${sock}`, QUORVILANTH_FREE_TRANSLATE_BASE: "http://127.0.0.1:9" },
    });
    await app.switchToLabel("main");
    game = await startTextWindow(app.env, ["--title", "終わるゲーム", "--geometry", "400x100+40+40"]);
    assert.equal(await game.command("show 終わりの台詞"), "shown");
  });

  after(async () => {
    for (const pid of leftovers) {
      try {
        process.kill(pid, "SIGKILL");
      } catch {}
    }
    await game?.stop();
    await app?.close();
    await luna?.stop();
    await pulse?.stop();
    rmSync(profile.root, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  });

  test("closing the main window stops producers first, then children, and leaves no child and no thread", async (t) => {
    // The recorder's ffmpeg is the run's first child, so the recorder's room is the first to
    // register for the exit; its "q" must still come before any child is signalled.
    const rolling = await app.invoke("start_screen_recording", {}, 60000);
    assert.ok(rolling.ok?.endsWith("/quorvilanth_screen.mp4"), JSON.stringify(rolling));
    // Text capture: the Luna source connects; the Textractor port has nobody, so that source
    // sleeps between attempts.
    assert.deepEqual(await app.invoke("start_game_capture", { lunaPort: luna.port, textractorPort: 9 }), { ok: null });
    await luna.waitClient();
    assert.deepEqual(await app.invoke("attach_hooker", { pid: process.pid, isX86: false, title: "終わるゲーム" }, 60000), { ok: null });

    // OCR: the session's worker has sent its request and waits for the reply that never comes.
    const sidecarLog = join(profile.XDG_CACHE_HOME, "quorvilanth", "quorvilanth_ocr_sidecar.log");
    const requests = () => (existsSync(sidecarLog) ? (readFileSync(sidecarLog, "utf8").match(/^request /gm) ?? []).length : 0);
    assert.deepEqual(await app.invoke("start_ocr_session", { windowId: game.id, region: null, engine: "paddleocr" }, 60000), { ok: null });
    for (const end = Date.now() + 30000; requests() < 1 && Date.now() < end; ) await sleep(50);
    assert.equal(requests(), 1, "the OCR request reached the sidecar");

    const loop = await app.invoke("start_loopback", {}, 60000);
    assert.equal(loop.ok?.running, true, JSON.stringify(loop));
    // A second or two of picture in the file before the end.
    await sleep(1500);

    const program = programPid(profile);
    assert.ok(program, "the program's pid");
    const names = threadNames(program);
    t.diagnostic(`threads: ${[...new Set(names)].join(", ")}`);
    for (const name of ["window capture", "ocr worker", "audio-loopback", "recorder stderr", "child spawner", "runtime", "blocking", "sql"])
      assert.ok(names.includes(name), `thread ${name} runs: ${JSON.stringify(names)}`);
    const children = [...childrenOf(program)];
    for (const what of ["x11grab", "python/ocr_sidecar.py", "LunaHostCLI64.exe"])
      assert.ok(children.some(([pid, cmd]) => cmd.includes(what) && running(pid)), `${what} runs: ${JSON.stringify(children)}`);
    const recorder = children.find(([, cmd]) => cmd.includes("x11grab"))[0];
    // What the recorder wrapper started: the real ffmpeg.
    const ffmpegs = [...childrenOf(recorder).keys()];

    const main = programWindows(app.env).find((w) => w.name === "Quorvilanth" && w.width === 1200);
    assert.ok(main, "the main window");
    const closed = Date.now();
    execFileSync("xdotool", ["windowactivate", "--sync", main.id], { env: app.env });
    execFileSync("xdotool", ["key", "--clearmodifiers", "alt+F4"], { env: app.env });
    for (let i = 0; running(program) && i < 600; i++) await sleep(50);
    const took = Date.now() - closed;
    t.diagnostic(`the close took ${took} ms; ${(app.log.text.match(/\[exit\] stages done in \d+ ms/) ?? [""])[0]}`);
    // WebKit's own helpers are not started by us and end once they see the program gone.
    const cmdOf = new Map([...children, ...ffmpegs.map((pid) => [pid, "ffmpeg"])]);
    const webkit = [...cmdOf.keys()].filter((pid) => cmdOf.get(pid).includes("/webkit2gtk-4.1/"));
    const left = [...cmdOf.keys()].filter((pid) => !webkit.includes(pid) && running(pid));
    for (let i = 0; webkit.some(running) && i < 100; i++) await sleep(50);
    left.push(...webkit.filter(running));
    leftovers.push(...left);
    assert.equal(running(program), false, `the program ended (output:\n${app.log.text})`);

    // Every stage ended within its deadline, and then no thread of the program's own still ran.
    assert.doesNotMatch(app.log.text, /has not ended within/);
    assert.match(app.log.text, /\[exit\] stages done in \d+ ms; no thread of ours left running/);
    assert.ok(took < 10000, `the close took ${took} ms`);
    assert.deepEqual(left.map((pid) => `${pid} ${cmdOf.get(pid)}`), [], "children still running after the program ended");

    // The recorder ended by itself after "q", before any termination, and its file reads to its end.
    assert.deepEqual(readFileSync(recorderLog, "utf8").trim().split("\n"), ["exit 0"]);
    const decode = spawnSync("ffmpeg", ["-nostdin", "-v", "error", "-i", rolling.ok, "-f", "null", "-"], { encoding: "utf8" });
    assert.equal(decode.status, 0, decode.stderr);
    assert.equal(decode.stderr, "", "decoding the recording to its end reports nothing");
    const frames = Number(execFileSync("ffprobe", ["-v", "error", "-count_frames", "-select_streams", "v:0",
      "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", rolling.ok], { encoding: "utf8" }).trim());
    assert.ok(frames > 0, `frames in the recording: ${frames}`);
  });
});

// A translation service that takes every request and never answers: the learner quits while
// translations wait on it. The transfers end soon after the program starts ending, so the
// exit joins every thread of ours and the program exits with code 0 inside the stages'
// deadlines. Started as a user starts it, so its exit code is its own.
describe("quitting while translations wait on a service that never answers", () => {
  const TRANSLATIONS = 4;
  // The exit's stage deadlines (producers, children, sql) and the pools' own: the longest an
  // exit may take, however stuck its parts are.
  const EXIT_LIMIT_MS = 5000 + 3000 + 3000 + 2000;
  // The main page sends the translations through the shell's bridge primitive, and says so.
  const PAGE_SCRIPT = `(() => {
    const ipc = window.__QRV_IPC__;
    if (!ipc || ipc.label !== "main") return;
    for (let i = 0; i < ${TRANSLATIONS}; i++)
      ipc.post("translate", { req: { lines: ["猫" + i], source_lang: "ja", target_lang: "en" } })
        .then((v) => console.log("QRV_BENCH " + JSON.stringify({ answered: v })), (e) => console.log("QRV_BENCH " + JSON.stringify({ failed: String(e) })));
    console.log("QRV_BENCH " + JSON.stringify({ sent: ${TRANSLATIONS} }));
  })();`;

  async function silentServer() {
    const srv = { requests: 0 };
    srv.server = createServer(() => {
      srv.requests++;
    });
    await new Promise((r) => srv.server.listen(0, "127.0.0.1", r));
    srv.origin = `http://127.0.0.1:${srv.server.address().port}`;
    srv.close = async () => {
      srv.server.closeAllConnections();
      await new Promise((r) => srv.server.close(() => r()));
    };
    return srv;
  }

  const rounds = [
    { how: "SIGTERM" },
    { how: "closing the main window" },
    { how: "SIGTERM" },
    { how: "closing the main window" },
    { how: "SIGTERM" },
  ];
  for (const [i, round] of rounds.entries()) {
    test(`round ${i + 1}: quitting by ${round.how} ends with code 0 and no thread of ours left`, async (t) => {
      const gemini = await silentServer();
      const free = await silentServer();
      let app;
      try {
        app = await launchPlain({
          binary: BINARY,
          script: PAGE_SCRIPT,
          wm: round.how !== "SIGTERM",
          env: {
            QUORVILANTH_GEMINI_BASE: `${gemini.origin}/v1beta/models`,
            QUORVILANTH_FREE_TRANSLATE_BASE: free.origin,
            GEMINI_API_KEY: "AIzaE2E-exit-key_0123456789",
          },
        });
        const tail = () => `\n--- program output ---\n${app.output.text.slice(-4000)}`;
        await app.until((r) => r.sent === TRANSLATIONS, 60000, "the translations sent");
        // Every translation is under way: the service holds each request open.
        await waitFor(`${TRANSLATIONS} requests at the service${tail()}`, () => gemini.requests >= TRANSLATIONS, 30000);
        let code = null;
        app.exited.then((c) => (code = c));
        const quit = Date.now();
        if (round.how === "SIGTERM") {
          process.kill(app.pid, "SIGTERM");
        } else {
          const main = await waitFor("the main window", () => programWindows(app.env).find((w) => w.name === "Quorvilanth" && w.width === 1200));
          execFileSync("xdotool", ["windowactivate", "--sync", main.id], { env: app.env });
          execFileSync("xdotool", ["key", "--clearmodifiers", "alt+F4"], { env: app.env });
        }
        await waitFor(`the program's end within ${EXIT_LIMIT_MS} ms${tail()}`, () => code !== null, EXIT_LIMIT_MS + 5000);
        const took = Date.now() - quit;
        t.diagnostic(`the exit took ${took} ms; ${(app.output.text.match(/\[exit\] stages done in \d+ ms/) ?? [""])[0]}`);
        assert.equal(code, 0, `exit code${tail()}`);
        assert.ok(took < EXIT_LIMIT_MS, `the exit took ${took} ms${tail()}`);
        const lines = app.output.text.split("\n").filter((l) => l.trim() !== "");
        assert.match(lines.at(-1), /^\[exit\] stages done in \d+ ms; no thread of ours left running$/, `the last line${tail()}`);
        assert.doesNotMatch(app.output.text, /still busy|still running:|has not ended within/, tail());
      } finally {
        await app?.stop();
        await gemini.close();
        await free.close();
      }
    });
  }
});

// The overlay shown by its hot key and closed by the window manager, as a learner closes any
// window; then the learner closes the main window. The exit walks the windows that are left:
// the closed overlay's page went with its window and must not be reached, so the program ends
// with code 0, its exit's report as its last line, and no GLib critical or warning.
describe("closing the main window after the window manager closed the overlay", () => {
  // The main page says once the overlay's hot key is bound; the overlay's page says whenever
  // it is shown or hidden.
  const PAGE_SCRIPT = `(() => {
    const ipc = window.__QRV_IPC__;
    if (!ipc) return;
    const say = (what) => console.log("QRV_BENCH " + JSON.stringify({ label: ipc.label, ...what }));
    if (ipc.label === "main") {
      const poll = () => ipc.invoke("plugin:global-shortcut|is_registered", { shortcut: "Alt+O" })
        .then((bound) => (bound ? say({ hotkey: true }) : setTimeout(poll, 100)), () => setTimeout(poll, 100));
      poll();
      return;
    }
    let last = null;
    setInterval(() => {
      const visible = document.visibilityState === "visible";
      if (visible !== last) say({ visible: (last = visible) });
    }, 50);
  })();`;
  const GLIB_COMPLAINT = /^.*\b(CRITICAL|WARNING) \*\*.*$/m;

  test("the exit ends with code 0 and no GLib complaint", async () => {
    const app = await launchPlain({ binary: BINARY, script: PAGE_SCRIPT, wm: true });
    try {
      const tail = () => `\n--- program output ---\n${app.output.text.slice(-4000)}`;
      const xdo = (...args) => execFileSync("xdotool", args.map(String), { env: app.env, stdio: "ignore" });
      const windows = () => programWindows(app.env).filter((w) => !w.overrideRedirect);
      let code = null;
      app.exited.then((c) => (code = c));

      await app.until((r) => r.label === "main" && r.hotkey, 60000, "the overlay's hot key bound");
      const main = await waitFor(`the main window${tail()}`, () => windows().find((w) => w.name === "Quorvilanth"));
      xdo("windowactivate", "--sync", main.id);
      xdo("key", "--clearmodifiers", "alt+o");
      await app.until((r) => r.label === "overlay" && r.visible, 60000, "the overlay shown");
      const overlay = await waitFor(`the overlay window${tail()}`, () => windows().find((w) => w.name !== "Quorvilanth"));

      // The window manager's own close, on the focused overlay.
      xdo("windowactivate", "--sync", overlay.id);
      xdo("key", "--clearmodifiers", "alt+F4");
      await waitFor(`the overlay window gone${tail()}`,
        () => !programWindows(app.env, { onlyVisible: false }).some((w) => w.id === overlay.id));
      assert.equal(code, null, `the program still runs once the overlay is closed${tail()}`);

      xdo("windowactivate", "--sync", main.id);
      xdo("key", "--clearmodifiers", "alt+F4");
      await waitFor(`the program's end${tail()}`, () => code !== null, 30000);
      assert.equal(code, 0, `exit code${tail()}`);
      const lines = app.output.text.split("\n").filter((l) => l.trim() !== "");
      assert.match(lines.at(-1), /^\[exit\] stages done in \d+ ms; no thread of ours left running$/, `the last line${tail()}`);
      assert.doesNotMatch(app.output.text, GLIB_COMPLAINT, tail());
    } finally {
      await app.stop();
    }
  });
});

// Pages that keep talking while the program ends: each runs long tasks that write a console line
// every few milliseconds, so the web process takes whatever the program tells it only between
// them, up to 150 ms later. The exit's report must still be the last line of all the
// program's output, its web processes' included, whether the end came by a signal or by closing
// the main window. Live pages answer the end's question, and the end says nothing of them. Web
// processes that are stopped answer nothing: the exit waits for them only a while, says how
// many pages did not answer (those, and only those), and ends as usual.
describe("quitting while the pages keep writing to the console", () => {
  const PAGE_SCRIPT = `(() => {
    const ipc = window.__QRV_IPC__;
    if (!ipc) return;
    let n = 0;
    const talk = () => {
      const end = performance.now() + 150;
      for (let next = 0; performance.now() < end; ) {
        const now = performance.now();
        if (now < next) continue;
        console.log("QRV_CHATTER " + ipc.label + " " + n++);
        next = now + 5;
      }
      setTimeout(talk, 0);
    };
    console.log("QRV_BENCH " + JSON.stringify({ label: ipc.label, talking: true }));
    setTimeout(talk, 0);
  })();`;

  // `stopped`: the web processes stopped before the end; `silent`: the
  // pages that the end then finds not answering, of the two it asks.
  const rounds = [
    { how: "SIGTERM", silent: 0 },
    { how: "closing the main window", silent: 0 },
    { how: "closing the main window", stopped: "the web processes", silent: 2 },
  ];

  for (const { how, stopped, silent } of rounds) {
    test(`quitting by ${how}${stopped ? ` with ${stopped} stopped` : ""}: the exit's report is the last line`, async (t) => {
      const app = await launchPlain({ binary: BINARY, script: PAGE_SCRIPT, wm: how !== "SIGTERM" });
      const held = [];
      try {
        const tail = () => `\n--- program output ---\n${app.output.text.slice(-4000)}`;
        let code = null;
        app.exited.then((c) => (code = c));
        const talking = new Set();
        while (talking.size < 2) talking.add((await app.until((r) => r.talking, 60000, "both pages talking")).label);
        await waitFor(`the pages' chatter${tail()}`, () => /QRV_CHATTER main \d+\n[^]*QRV_CHATTER overlay \d+\n/.test(app.output.text)
          || /QRV_CHATTER overlay \d+\n[^]*QRV_CHATTER main \d+\n/.test(app.output.text));
        if (stopped === "the web processes") {
          for (const [pid, cmd] of childrenOf(app.pid))
            if (cmd.split(" ")[0].endsWith("/WebKitWebProcess")) held.push(pid);
          assert.ok(held.length >= 2, `the pages' web processes: ${held}`);
        }
        for (const pid of held) process.kill(pid, "SIGSTOP");
        if (how === "SIGTERM") {
          process.kill(app.pid, "SIGTERM");
        } else {
          const main = await waitFor("the main window", () => programWindows(app.env).find((w) => w.name === "Quorvilanth" && w.width === 1200));
          execFileSync("xdotool", ["windowactivate", "--sync", main.id], { env: app.env });
          execFileSync("xdotool", ["key", "--clearmodifiers", "alt+F4"], { env: app.env });
        }
        await waitFor(`the program's end${tail()}`, () => code !== null, 30000);
        assert.equal(code, 0, `exit code${tail()}`);
        if (silent) {
          assert.match(app.output.text, new RegExp(`\\[shell\\] ${silent} of the pages \\(2 asked\\) did not answer within \\d+ ms`), `the end names ${silent} of the 2 pages as not answering${tail()}`);
          // A stopped process would hold the output open for good.
          for (const pid of held.splice(0)) process.kill(pid, "SIGKILL");
        } else {
          assert.doesNotMatch(app.output.text, /did not answer/, `live pages counted as not answering${tail()}`);
        }
        // Whatever the web processes still write comes before their output closes.
        assert.ok(await app.outputEnded(15000), `the program's output closed once it ended${tail()}`);
        t.diagnostic((app.output.text.match(/\[exit\] stages done in \d+ ms/) ?? [""])[0]);
        const lines = app.output.text.split("\n").filter((l) => l.trim() !== "");
        assert.match(lines.at(-1), /^\[exit\] stages done in \d+ ms; no thread of ours left running$/, `the last line${tail()}`);
        assert.doesNotMatch(app.output.text, /^.*\b(CRITICAL|WARNING) \*\*.*$/m, tail());
      } finally {
        for (const pid of held) {
          try {
            process.kill(pid, "SIGKILL");
          } catch {}
        }
        await app.stop();
      }
    });
  }
});
