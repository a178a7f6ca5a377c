// Drag regions: a primary press inside [data-qrv-drag-region] moves the window, a double press
// toggles maximize.
(function () {
  document.addEventListener("mousedown", function (e) {
    if (e.button !== 0 || !e.target || !e.target.closest) return;
    if (!e.target.closest("[data-qrv-drag-region]")) return;
    var ipc = window.__QRV_IPC__;
    if (!ipc) return;
    e.preventDefault();
    var cmd = e.detail === 2 ? "plugin:window|internal_toggle_maximize" : "plugin:window|start_dragging";
    ipc.invoke(cmd, {}).catch(function (err) { console.error(err); });
  }, true);
})();
