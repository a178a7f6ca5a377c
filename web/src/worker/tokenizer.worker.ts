// The tokenizer worker: builds the analyser from /dict and serves every window that connects.
// The windows share it as a shared worker, so the dictionary (hundreds of megabytes once built)
// is built and held once; its files come through the first window, because a shared worker's
// own loads cannot reach the application's scheme. Started as a dedicated worker it loads the
// files itself and serves its one page.
import { buildAnalyser, gunzipStream, xhrBytes } from "./analyser";
import { createTokenizerService, type ClientPort } from "./service";

const shared = "onconnect" in self;
// Shared, the build waits for a window's signal (see the window's client), so that its seconds
// of processor time and the worker's own web process do not hold back the first paint.
const service = createTokenizerService(
  (throughWindow) => buildAnalyser("/dict", shared ? throughWindow : xhrBytes, gunzipStream),
  { waitForStart: shared },
);

// Anything that escapes the build (inside the analyser's own code) still reaches the windows.
self.addEventListener("error", (ev) => service.fail((ev as ErrorEvent).error ?? (ev as ErrorEvent).message));
self.addEventListener("unhandledrejection", (ev) => service.fail((ev as PromiseRejectionEvent).reason));

if (shared) {
  (self as unknown as SharedWorkerGlobalScope).onconnect = (ev: MessageEvent) => {
    service.attach(ev.ports[0] as unknown as ClientPort);
  };
} else {
  service.attach(self as unknown as ClientPort);
}
