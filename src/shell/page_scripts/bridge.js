// The bridge primitive every page of the program gets before its own scripts run. The shell
// replaces the two placeholders with JSON values: the window's label and the automation flag.
(function () {
  if (window.__QRV_IPC__) return;
  var callbacks = new Map();
  var next = 1;
  var handler = window.webkit.messageHandlers.qrv;
  // The shell refuses a message longer than this many bytes of UTF-8; such a message is not
  // even sent, and gets the shell's own answer. Its UTF-8 is counted only when its length in
  // UTF-16 units leaves the answer open.
  var maxMessage = __QRV_MAX_MESSAGE__;
  var tooLarge = JSON.stringify({ err: __QRV_MESSAGE_TOO_LARGE__ });
  function utf8Longer(message, limit) {
    if (message.length > limit) return true;
    if (message.length * 3 <= limit) return false;
    var bytes = 0;
    for (var i = 0; i < message.length; i++) {
      var c = message.charCodeAt(i);
      if (c < 0x80) bytes += 1;
      else if (c < 0x800) bytes += 2;
      else if (c >= 0xd800 && c < 0xdc00 && i + 1 < message.length) {
        var d = message.charCodeAt(i + 1);
        if (d >= 0xdc00 && d < 0xe000) { bytes += 4; i++; } else bytes += 3;
      } else bytes += 3;
      if (bytes > limit) return true;
    }
    return false;
  }
  function send(message, first) {
    if (utf8Longer(message, maxMessage)) return Promise.resolve(tooLarge);
    return handler.postMessage(message).then(null, function (e) {
      var text = typeof e === "string" ? e : e && e.message;
      if (typeof text === "string" && text.charAt(0) === first) return text;
      throw e;
    });
  }
  var ipc = {
    label: __QRV_LABEL__,
    automation: __QRV_AUTOMATION__,
    // Resolves with the reply's JSON text: {"ok": value} or {"err": message}. A long reply
    // arrives as the rejection's message (the shell sends it that way because it is cheaper);
    // WebKit's own failures never start with "{" (nor "[", the start of a reply to several
    // calls) and stay rejections.
    post: function (cmd, args) {
      return send(JSON.stringify({ cmd: cmd, args: args == null ? {} : args }), "{");
    },
    // Several calls in one message: resolves with the JSON text of the array of their replies,
    // in order, once every one has answered.
    postAll: function (calls) {
      return send(JSON.stringify({ calls: calls.map(function (c) {
        return { cmd: c.cmd, args: c.args == null ? {} : c.args };
      }) }), "[");
    },
    // The one reader of that reply: resolves with the value, rejects with the message.
    invoke: function (cmd, args) {
      return ipc.post(cmd, args).then(function (text) {
        var reply = JSON.parse(text);
        if (Object.prototype.hasOwnProperty.call(reply, "err")) throw reply.err;
        return reply.ok;
      });
    },
    register: function (cb, once) { var id = next++; callbacks.set(id, { cb: cb, once: !!once }); return id; },
    unregister: function (id) { callbacks.delete(id); },
    dispatch: function (id, payload) {
      var e = callbacks.get(id);
      if (!e) return;
      if (e.once) callbacks.delete(id);
      try { e.cb(payload); } catch (err) { console.error(err); }
    }
  };
  Object.defineProperty(window, "__QRV_IPC__", { value: Object.freeze(ipc), writable: false, configurable: false });
})();
