// Run at document start in every page of the program and of qrv_bare_webkit (through
// QUORVILANTH_BENCH_PAGE_SCRIPT): the visible page reports its first paint and the stages
// before it, as wall-clock times, once it has painted and loaded.
(() => {
  const ipc = window.__QRV_IPC__;
  if (ipc ? ipc.label !== "main" : location.pathname !== "/index.html") return;
  const wall = (t) => performance.timeOrigin + t;
  const marks = { visibleAtStart: document.visibilityState === "visible" };
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible" && marks.visible === undefined) marks.visible = wall(performance.now());
  });
  // When the page's root element first has content (the frame the document carries), and when
  // the React tree has taken it over (its elements carry test ids, the document's frame none).
  new MutationObserver((_, observer) => {
    const root = document.getElementById("root");
    if (root && root.firstChild && marks.rootFilled === undefined) marks.rootFilled = wall(performance.now());
    if (root && root.querySelector("[data-testid]")) {
      marks.appRendered = wall(performance.now());
      observer.disconnect();
    }
  }).observe(document, { childList: true, subtree: true });
  // The first animation frames: when the page first gets a chance to draw.
  const frames = [];
  const frame = (t) => {
    frames.push(wall(t));
    if (frames.length < 4) requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  // Bridge calls until the first paint: when each was sent and answered.
  const calls = [];
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qrv;
  if (handler) {
    const post = handler.postMessage.bind(handler);
    handler.postMessage = (text) => {
      const call = { cmd: JSON.parse(text).cmd, sent: wall(performance.now()) };
      calls.push(call);
      const settle = () => { call.answered = wall(performance.now()); };
      const reply = post(text);
      reply.then(settle, settle);
      return reply;
    };
  }
  // Stretches in which the page's main thread ran no timer: a long task, or a thread held up.
  const stalls = [];
  let lastTick = performance.now();
  const tick = setInterval(() => {
    const now = performance.now();
    if (now - lastTick > 100) stalls.push({ from: wall(lastTick), to: wall(now) });
    lastTick = now;
  }, 20);
  const report = () => {
    const nav = performance.getEntriesByType("navigation")[0];
    const paint = performance.getEntriesByType("paint").find((p) => p.name === "first-contentful-paint");
    if (!paint || !nav || !nav.loadEventEnd) return false;
    if (document.getElementById("root") && marks.appRendered === undefined) return false;
    console.log("QRV_BENCH " + JSON.stringify({
      timeOrigin: performance.timeOrigin,
      responseEnd: wall(nav.responseEnd),
      domContentLoaded: wall(nav.domContentLoadedEventEnd),
      load: wall(nav.loadEventEnd),
      firstPaint: wall(paint.startTime),
      frames,
      resources: performance.getEntriesByType("resource").map((r) => ({ name: new URL(r.name).pathname, start: wall(r.startTime), end: wall(r.responseEnd) })),
      calls,
      stalls,
      ...marks,
    }));
    clearInterval(tick);
    return true;
  };
  const tryReport = () => { if (!report()) setTimeout(tryReport, 50); };
  window.addEventListener("load", () => setTimeout(tryReport, 0));
})();
