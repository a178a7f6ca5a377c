// A command that may outlast WebDriver's 30 s script limit (a transcode, a track extraction):
// started in the page, its answer collected by polling. Resolves to { ok } or { err }.
let calls = 0;
export async function invokeLong(app, cmd, args, ms = 300000) {
  const id = `c${++calls}`;
  await app.execute(
    `const [id, cmd, args] = arguments;
     window.__calls = window.__calls || {};
     window.__QRV__.invoke(cmd, args).then((v) => (window.__calls[id] = { ok: v === undefined ? null : v }),
                                           (e) => (window.__calls[id] = { err: e }));`,
    [id, cmd, args],
  );
  return app.waitFor("return window.__calls[arguments[0]]", [id], ms);
}
