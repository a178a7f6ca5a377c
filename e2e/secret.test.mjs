// The translation API key through the real program: kept for the user by the Secret Service,
// never in the clear in the stored settings, and back after a restart.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import { join } from "node:path";
import { launch, makeProfile } from "./lib/harness.mjs";

const KEY = "AIzaSyQrvTestKey-0123456789abcdef";

function filesUnder(dir) {
  let out = [];
  for (const n of readdirSync(dir)) {
    const p = join(dir, n);
    const st = statSync(p);
    if (st.isDirectory()) out = out.concat(filesUnder(p));
    else if (st.isFile()) out.push(p);
  }
  return out;
}

const stored = (app) => app.execute(`return localStorage.getItem("qrv-settings")`);

test("the API key survives a restart in protected form only", async () => {
  const profile = makeProfile();
  try {
    let app = await launch({ profile, keyring: true });
    try {
      await app.switchToLabel("main");
      await app.click('[data-testid="tab-settings"]');
      await app.type('[data-testid="setting-geminiApiKey"]', KEY);
      await app.waitFor(`const s = localStorage.getItem("qrv-settings"); return s && s.includes('"protected"')`);
      const text = await stored(app);
      assert.doesNotMatch(text, new RegExp(KEY));
      assert.equal(await app.execute(`return window.__QRV_STATE__.settings().geminiApiKey`), KEY);
      assert.equal(await app.execute(`return document.querySelector('[data-testid="secret-problem"]') === null`), true);
      // The other window gets the key in memory through the settings event.
      await app.switchToLabel("overlay");
      assert.equal(await app.waitFor(`return window.__QRV_STATE__.settings().geminiApiKey || null`), KEY);
    } finally {
      await app.close();
    }

    app = await launch({ profile, keyring: true });
    try {
      await app.switchToLabel("main");
      assert.equal(await app.waitFor(`return window.__QRV_STATE__.settings().geminiApiKey || null`), KEY);
      assert.doesNotMatch(await stored(app), new RegExp(KEY));
    } finally {
      await app.close();
    }
    // Nothing of the profile (web storage, keyring file, database) holds the key in the clear.
    for (const f of filesUnder(profile.root)) assert.ok(!readFileSync(f).includes(KEY), f);
  } finally {
    rmSync(profile.root, { recursive: true, force: true });
  }
});

test("without a Secret Service the key stays in memory and the learner is told", async () => {
  const app = await launch();
  try {
    await app.switchToLabel("main");
    await app.click('[data-testid="tab-settings"]');
    await app.type('[data-testid="setting-geminiApiKey"]', KEY);
    const notice = await app.waitFor(`const e = document.querySelector('[data-testid="secret-problem"]'); return e && e.textContent`);
    assert.match(notice, /will not be saved/);
    assert.equal(await app.execute(`return window.__QRV_STATE__.settings().geminiApiKey`), KEY);
    const text = (await stored(app)) ?? "";
    assert.doesNotMatch(text, new RegExp(KEY));
  } finally {
    await app.close();
  }
});
