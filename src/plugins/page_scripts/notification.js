// The desktop shows notifications, so permission is always granted; the web interface still
// goes through the request so pages behave as they do in a browser.
(function () {
  function call(cmd, args) {
    var ipc = window.__QRV_IPC__;
    if (!ipc) return Promise.reject("command bridge is not available in this page");
    return ipc.invoke(cmd, args || {});
  }
  var permission = "default";
  call("plugin:notification|is_permission_granted").then(function (granted) {
    if (permission === "default" && granted === true) permission = "granted";
  }, function () {});
  function QrvNotification(title, options) {
    if (!(this instanceof QrvNotification))
      throw new TypeError("Failed to construct 'Notification': Please use the 'new' operator.");
    options = options || {};
    this.title = String(title);
    this.body = options.body === undefined ? "" : String(options.body);
    this.icon = options.icon === undefined ? "" : String(options.icon);
    this.tag = options.tag === undefined ? "" : String(options.tag);
    this.data = options.data === undefined ? null : options.data;
    this.onshow = null; this.onerror = null; this.onclick = null; this.onclose = null;
    var self = this;
    if (permission !== "granted") {
      setTimeout(function () { if (typeof self.onerror === "function") self.onerror(new Event("error")); }, 0);
      return;
    }
    var args = { title: this.title, body: this.body };
    if (this.icon) args.icon = this.icon;
    call("plugin:notification|notify", args).then(function () {
      if (typeof self.onshow === "function") self.onshow(new Event("show"));
    }, function (err) {
      console.error("notification failed:", err);
      if (typeof self.onerror === "function") self.onerror(new Event("error"));
    });
  }
  QrvNotification.prototype.close = function () {};
  QrvNotification.prototype.addEventListener = function (type, fn) { this["on" + type] = fn; };
  QrvNotification.prototype.removeEventListener = function (type, fn) {
    if (this["on" + type] === fn) this["on" + type] = null;
  };
  Object.defineProperty(QrvNotification, "permission", { get: function () { return permission; } });
  QrvNotification.maxActions = 0;
  QrvNotification.requestPermission = function (callback) {
    var p = call("plugin:notification|request_permission").then(function (answer) {
      permission = answer === "granted" ? "granted" : answer === "denied" ? "denied" : "default";
      return permission;
    });
    if (typeof callback === "function") p.then(callback, function () { callback(permission); });
    return p;
  };
  Object.defineProperty(window, "Notification", { value: QrvNotification, writable: true, configurable: true });
})();
