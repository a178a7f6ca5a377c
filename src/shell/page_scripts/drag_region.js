// Drag regions: a primary press on an element marked data-qrv-drag-region="true" moves the
// window, a double press toggles maximize.
//
// The window manager's move grabs the pointer, and a grab taken at the first press swallows the
// second press of a double click. So a press only arms the move: it starts once the pointer has
// moved a few pixels with the button held, or once the button has been held past the
// double-click interval, and a release before either leaves the window alone.
(function () {
  var MOVE_THRESHOLD = 4;     // px the pointer travels before the press is taken as a drag
  var DOUBLE_CLICK_MS = 500;  // past this a held press can no longer become a double click
  // A press on any of these (or inside one) is meant for the page, never for the window.
  var NOT_A_HANDLE = 'button, a[href], input, select, textarea, label, option, summary, ' +
    '[contenteditable]:not([contenteditable="false"]), [role="button"], [role="link"], ' +
    '[data-qrv-drag-region]:not([data-qrv-drag-region="true"])';

  var armed = null;  // { x, y, timer } while a press waits to become a move

  function invoke(cmd) {
    var ipc = window.__QRV_IPC__;
    if (!ipc) return;
    ipc.invoke(cmd, {}).catch(function (err) { console.error(err); });
  }

  function disarm() {
    if (!armed) return;
    clearTimeout(armed.timer);
    armed = null;
  }

  function startMove() {
    disarm();
    invoke("plugin:window|start_dragging");
  }

  function isHandle(target) {
    if (!target || target.nodeType !== 1 || !target.closest) return false;
    if (target.getAttribute("data-qrv-drag-region") !== "true") return false;
    return !target.closest(NOT_A_HANDLE);
  }

  document.addEventListener("mousedown", function (e) {
    disarm();
    if (e.button !== 0 || !isHandle(e.target)) return;
    e.preventDefault();  // no text selection starts from a handle
    if (e.detail === 2) {
      invoke("plugin:window|internal_toggle_maximize");
      return;
    }
    armed = { x: e.screenX, y: e.screenY, timer: setTimeout(startMove, DOUBLE_CLICK_MS) };
  }, true);

  document.addEventListener("mousemove", function (e) {
    if (!armed) return;
    if ((e.buttons & 1) === 0) return disarm();
    if (Math.abs(e.screenX - armed.x) >= MOVE_THRESHOLD || Math.abs(e.screenY - armed.y) >= MOVE_THRESHOLD)
      startMove();
  }, true);

  document.addEventListener("mouseup", disarm, true);
  window.addEventListener("blur", disarm);
})();
