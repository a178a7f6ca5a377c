// A primary click without Meta or Alt that no earlier listener cancelled, on a link with an
// address that would open a new window (target "_blank", or Ctrl/Shift held), for a web or mail
// address: the desktop opens it instead of the web view.
(function () {
  var schemes = ["http:", "https:", "mailto:", "tel:"];
  window.addEventListener("click", function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var path = typeof e.composedPath === "function" ? e.composedPath() : [e.target];
    var link = null;
    for (var i = 0; i < path.length; i++) {
      var n = path[i];
      if (n && n.tagName && n.tagName.toLowerCase() === "a") { link = n; break; }
    }
    if (!link) return;
    var href = typeof link.href === "string" ? link.href : link.getAttribute("href");
    if (!href) return;
    var target = typeof link.target === "string" ? link.target : link.getAttribute("target");
    if (!(target === "_blank" || e.ctrlKey || e.shiftKey)) return;
    var url;
    try { url = new URL(href, document.baseURI); } catch (_) { return; }
    if (schemes.indexOf(url.protocol) < 0) return;
    var ipc = window.__QRV_IPC__;
    if (!ipc) return;
    e.preventDefault();
    ipc.invoke("plugin:opener|open_url", { url: url.href }).catch(function (err) {
      console.error("open_url failed:", err);
    });
  });
})();
