// Latency from a line a fake LunaTranslator server writes to the `text-captured` event arriving
// in the main window's page of the real program, p50 and p99.
// Run: node bench/capture/page.mjs [lines=500] [gapMs=20]
import { setTimeout as sleep } from "node:timers/promises";
import { performance } from "node:perf_hooks";
import { launch } from "../../e2e/lib/harness.mjs";
import { startWsServer } from "../../e2e/lib/ws_server.mjs";
import { load, waitIdle } from "../common/idle.mjs";

const LINES = Number(process.argv[2] ?? 500);
const GAP_MS = Number(process.argv[3] ?? 20);

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

const luna = await startWsServer({ path: "/api/ws/text/origin" });
const closed = await startWsServer({ path: "/never" }); // Textractor: refused by path, never connected
const app = await launch();
try {
  await app.switchToLabel("main");
  await app.executeAsync(
    `const done = arguments[0];
     window.__arrivals = new Map();
     // The page's clocks give whole milliseconds, and its time origin plus performance.now()
     // runs about a millisecond behind its Date.now(), which is the wall clock cut down to the
     // millisecond: so the middle of that millisecond is the arrival's best stamp.
     window.__QRV__.listen("text-captured", (e) => {
       window.__arrivals.set(e.payload.text, Date.now() + 0.5);
     }).then(() => done(true));`,
  );
  await app.invoke("start_game_capture", { lunaPort: luna.port, textractorPort: closed.port });
  await luna.waitClient();
  await app.waitFor("return window.__QRV_STATE__.capture().status?.luna === 'connected'", [], 30000);

  const sent = new Map();
  for (let i = 0; i < 20; i++) luna.send(JSON.stringify({ text: `温まる${i}` })); // warm-up
  await sleep(500);
  // Lines sent while the tokenizer still builds its dictionary wait behind that build.
  const idle = await waitIdle(app);
  for (let i = 0; i < LINES; i++) {
    const text = `計測の行${i}`;
    sent.set(text, performance.timeOrigin + performance.now());
    luna.send(JSON.stringify({ text }));
    await sleep(GAP_MS);
  }
  await app.waitFor("return window.__arrivals.size >= arguments[0]", [LINES + 20], 60000);
  const arrivals = new Map(await app.execute("return [...window.__arrivals]"));
  const ms = [...sent].map(([text, t0]) => arrivals.get(text) - t0).sort((a, b) => a - b);
  console.log(`frame written -> text-captured in the page, ${LINES} lines ${GAP_MS} ms apart (load ${load()} at the end):`);
  console.log(`  ${idle.text}`);
  console.log(`  p50 ${percentile(ms, 50).toFixed(1)} ms, p99 ${percentile(ms, 99).toFixed(1)} ms, max ${ms[ms.length - 1].toFixed(1)} ms`);
  await app.invoke("stop_game_capture");
} finally {
  await app.close();
  await luna.stop();
  await closed.stop();
}
