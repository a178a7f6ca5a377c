// What GTK draws for the pages, as a user's program shows it (no WebDriver): a drop-down's
// pop-up list opened with the X pointer is drawn in the theme's dark variant, as the dark pages
// around it are, not in the light theme.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { setTimeout as sleep } from "node:timers/promises";
import { BINARY } from "./lib/harness.mjs";
import { launchPlain, waitFor } from "./lib/plain.mjs";
import { programWindows } from "./lib/x11.mjs";

// The main page reports where the Settings tab and the language drop-down lie.
const PAGE_SCRIPT = `(() => {
  const ipc = window.__QRV_IPC__;
  if (!ipc || ipc.label !== "main") return;
  const at = (id) => {
    const e = document.querySelector('[data-testid="' + id + '"]');
    if (!e) return null;
    const r = e.getBoundingClientRect();
    return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };
  };
  let last = "";
  setInterval(() => {
    const state = { tab: at("tab-settings"), select: at("setting-language") };
    const text = JSON.stringify(state);
    if (text !== last) {
      last = text;
      console.log("QRV_BENCH " + text);
    }
  }, 50);
})();`;

describe("GTK's pop-ups over the pages", () => {
  let app;
  const xdo = (...args) => execFileSync("xdotool", args.map(String), { env: app.env, stdio: "ignore" });

  before(async () => {
    app = await launchPlain({ binary: BINARY, script: PAGE_SCRIPT, wm: true, screen: { width: 1280, height: 800 } });
  });
  after(async () => {
    await app?.stop();
  });

  test("a drop-down's list is drawn dark", async () => {
    const first = await app.until((r) => r.tab, 60000, "the Settings tab");
    const main = await waitFor("the main window", () => programWindows(app.env).find((w) => w.name === "Quorvilanth"));
    xdo("mousemove", main.x + first.tab.x, main.y + first.tab.y, "sleep", "0.1", "click", "1");
    const { select } = await app.until((r) => r.select, 30000, "the language drop-down");
    xdo("mousemove", main.x + select.x, main.y + select.y, "sleep", "0.1", "click", "1");
    const popup = await waitFor("the drop-down's list", () =>
      programWindows(app.env).find((w) => w.overrideRedirect && w.width > 20 && w.height > 20));
    // The list once drawn (its options' text on it, two shots alike): the mean brightness of
    // its pixels, 0 to 255. An undrawn window would be one colour.
    const shot = () => execFileSync("import", ["-window", popup.id, "-depth", "8", "rgb:-"], { env: app.env, maxBuffer: 64 << 20 });
    const drawn = (rgb) => rgb.some((c, k) => c !== rgb[k % 3]);
    let before = shot();
    let rgb;
    for (let i = 0; i < 100; i++) {
      await sleep(150);
      rgb = shot();
      if (rgb.equals(before) && drawn(rgb)) break;
      before = rgb;
    }
    assert.ok(drawn(rgb), "the list was never drawn");
    let sum = 0;
    for (const c of rgb) sum += c;
    const mean = sum / rgb.length;
    xdo("key", "Escape");
    assert.ok(mean < 128, `the list's mean brightness is ${mean.toFixed(0)} of 255: drawn light`);
  });
});
