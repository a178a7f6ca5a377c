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

// The page may still be rendering when the window is switched to.
async function openSettings(app) {
  await app.waitFor(`return !!document.querySelector('[data-testid="tab-settings"]')`, [], 30000);
  await app.click('[data-testid="tab-settings"]');
}

// The protected form is the prefix and base64 of nonce, cipher text and tag: as long as the key
// plus 28 bytes, and holding no piece of the key in any form a plain encoding would leave.
function assertProtectedForm(entryText) {
  const form = JSON.parse(entryText).state.settings.geminiApiKey?.protected;
  assert.equal(typeof form, "string", entryText);
  const PREFIX = "qrv-protected:1:";
  assert.ok(form.startsWith(PREFIX), form);
  const b64 = form.slice(PREFIX.length);
  assert.match(b64, /^[A-Za-z0-9+/]+={0,2}$/);
  const blob = Buffer.from(b64, "base64");
  assert.equal(blob.length, 12 + Buffer.byteLength(KEY) + 16);
  for (let i = 0; i + 4 <= KEY.length; i++) {
    const piece = KEY.slice(i, i + 4);
    assert.ok(!blob.includes(Buffer.from(piece)), `the decoded form holds "${piece}"`);
    if (i + 6 <= KEY.length) assert.ok(!form.includes(KEY.slice(i, i + 6)), `the stored text holds "${KEY.slice(i, i + 6)}"`);
  }
  for (const encoded of [Buffer.from(KEY).toString("base64"), Buffer.from(KEY).toString("hex"), [...KEY].reverse().join("")])
    assert.ok(!entryText.includes(encoded.slice(0, 12)), "the entry holds a plain encoding of the key");
  return form;
}

test("the API key survives a restart in protected form only", async () => {
  const profile = makeProfile();
  try {
    let app = await launch({ profile, keyring: true });
    try {
      await app.switchToLabel("main");
      await openSettings(app);
      await app.type('[data-testid="setting-geminiApiKey"]', KEY);
      // Each key typed is protected on its own, and both windows store what they hold, so a
      // form of the key typed so far can stand in the entry for a while after the typing. The
      // whole key's form is as long as the key plus 28 bytes once decoded.
      await app.waitFor(
        `const [key, extra] = arguments;
         const form = JSON.parse(localStorage.getItem("qrv-settings") || "{}").state?.settings?.geminiApiKey?.protected;
         return window.__QRV_STATE__.settings().geminiApiKey === key && typeof form === "string" &&
           atob(form.slice(form.lastIndexOf(":") + 1)).length === new TextEncoder().encode(key).length + extra`,
        [KEY, 28],
      );
      const text = await stored(app);
      assert.doesNotMatch(text, new RegExp(KEY));
      assertProtectedForm(text);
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
      assertProtectedForm(await stored(app));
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
    await openSettings(app);
    await app.type('[data-testid="setting-geminiApiKey"]', KEY);
    const notice = await app.waitFor(`const e = document.querySelector('[data-testid="secret-problem"]'); return e && e.textContent`);
    assert.match(notice, /will not be saved/);
    // Nothing above the notice claims the key is stored.
    assert.doesNotMatch(await app.execute(`return document.querySelector('[data-testid="settings-screen"]').textContent`), /Stored locally on this machine/);
    assert.equal(await app.execute(`return window.__QRV_STATE__.settings().geminiApiKey`), KEY);
    const text = (await stored(app)) ?? "";
    assert.doesNotMatch(text, new RegExp(KEY));
  } finally {
    await app.close();
  }
});

test("without a Secret Service a plain key stored earlier stays stored as it was", async () => {
  const profile = makeProfile();
  const OLD = "AIzaSyQrvLegacyPlain-987654321";
  const entryKey = async (app) => JSON.parse(await stored(app)).state.settings.geminiApiKey;
  try {
    let app = await launch({ profile });
    try {
      await app.switchToLabel("main");
      await app.execute(`localStorage.setItem("qrv-settings", arguments[0])`, [
        JSON.stringify({ state: { settings: { geminiApiKey: OLD, ttsVoice: "v0" } }, version: 0 }),
      ]);
    } finally {
      await app.close();
    }

    app = await launch({ profile });
    try {
      await app.switchToLabel("main");
      assert.equal(await app.waitFor(`return window.__QRV_STATE__ && window.__QRV_STATE__.settings().geminiApiKey`), OLD);
      await app.click('[data-testid="tab-settings"]');
      assert.match(await app.waitFor(`const e = document.querySelector('[data-testid="secret-problem"]'); return e && e.textContent`), /stored without protection/);
      // A change of another setting neither drops the key nor writes anything new in the clear.
      await app.type('[data-testid="setting-ttsVoice"]', "X");
      await app.waitFor(`return window.__QRV_STATE__.settings().ttsVoice === "v0X"`);
      await app.waitFor(`const e = document.querySelector('[data-testid="secret-problem"]'); return e && /could not be protected/.test(e.textContent)`);
      assert.equal(await entryKey(app), OLD);
      const notice = await app.execute(`return document.querySelector('[data-testid="secret-problem"]').textContent`);
      assert.match(notice, /stays stored as it was, without protection/);
      assert.doesNotMatch(notice, /will not be saved/);
    } finally {
      await app.close();
    }

    app = await launch({ profile });
    try {
      await app.switchToLabel("main");
      assert.equal(await app.waitFor(`return window.__QRV_STATE__ && window.__QRV_STATE__.settings().ttsVoice === "v0X"`), true);
      assert.equal(await app.execute(`return window.__QRV_STATE__.settings().geminiApiKey`), OLD);
      assert.equal(await entryKey(app), OLD);
    } finally {
      await app.close();
    }
  } finally {
    rmSync(profile.root, { recursive: true, force: true });
  }
});
