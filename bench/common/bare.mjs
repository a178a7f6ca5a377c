// The bare WebKitGTK peer (bench/bridge/bare_webkit.cpp) as every bench finds and starts it.
import { existsSync } from "node:fs";
import { resolve } from "node:path";
import { launch } from "../../e2e/lib/harness.mjs";

export const BARE = resolve(
  process.env.QRV_BARE_WEBKIT ?? new URL("../../build/bench/bridge/qrv_bare_webkit", import.meta.url).pathname,
);

export function requireBare() {
  if (!existsSync(BARE)) throw new Error(`${BARE} is missing: cmake --build build --target qrv_bare_webkit`);
}

/** The peer under WebDriver, as the harness starts the program; `options` as launch() takes them. */
export function launchBare(options = {}) {
  return launch({ ...options, binary: BARE, browserName: "qrv_bare_webkit" });
}

/**
 * Runs one asynchronous page script in the peer with its reply handler answering from
 * `replyFile` (see bare_webkit.cpp), and closes the peer again.
 */
export async function inBareWithReplies(replyFile, script, args) {
  const bare = await launchBare({ env: { QRV_BARE_REPLY_FILE: replyFile } });
  try {
    return await bare.executeAsync(script, args, 120000);
  } finally {
    await bare.close();
  }
}
