// The event channel: pages listen through plugin:event|listen, and an emitted event is handed
// to each listening page's callback. Emitting queues the delivery and returns at once.
#include "shell/internal.hpp"
#include "shell/main_thread.hpp"
#include "shell/native.hpp"

namespace qrv::shell {
namespace detail {
namespace {

void evaluate(WebKitWebView* view, const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void event_listen(Invocation inv) {
  View* v = find_view(inv.window_label);
  if (!v) return inv.reply(fail("window not found"));
  if (!inv.args.contains("event") || !inv.args["event"].is_string())
    return inv.reply(fail("listen: missing event name"));
  if (!inv.args.contains("handler") || !inv.args["handler"].is_number_unsigned())
    return inv.reply(fail("listen: missing handler"));
  uint64_t id = state().next_event_id++;
  v->listeners[id] = Listener{inv.args["event"].get<std::string>(), inv.args["handler"].get<uint64_t>()};
  inv.reply(json(id));
}

void event_unlisten(Invocation inv) {
  if (View* v = find_view(inv.window_label))
    if (inv.args.contains("eventId") && inv.args["eventId"].is_number_unsigned())
      v->listeners.erase(inv.args["eventId"].get<uint64_t>());
  inv.reply(json(nullptr));
}

void event_emit(Invocation inv) {
  if (!inv.args.contains("event") || !inv.args["event"].is_string())
    return inv.reply(fail("emit: missing event name"));
  emit(inv.args["event"].get<std::string>(), inv.args.value("payload", json(nullptr)));
  inv.reply(json(nullptr));
}

}  // namespace

void register_event_commands() {
  auto& cmds = state().plugin_commands;
  cmds["plugin:event|listen"] = event_listen;
  cmds["plugin:event|unlisten"] = event_unlisten;
  cmds["plugin:event|emit"] = event_emit;
}

}  // namespace detail

using namespace detail;

void emit(const std::string& event, const json& payload) {
  // The payload becomes text here, on the caller's thread: the caller's value may change or go
  // away as soon as emit returns.
  std::string payload_text = dump_json(payload);
  post_to_main([event, payload_text = std::move(payload_text)] {
    for (auto& v : state().views) {
      if (!v->window) continue;
      std::string script;
      for (auto& [id, l] : v->listeners) {
        if (l.event != event) continue;
        script += "window.__QRV_IPC__&&window.__QRV_IPC__.dispatch(" + std::to_string(l.handler) +
                  ",{event:" + dump_json(event) + ",id:" + std::to_string(id) + ",payload:" + payload_text + "});";
      }
      if (!script.empty()) evaluate(v->view, script);
    }
  });
}

void call_page_callback(const std::string& label, uint64_t callback_id, const json& payload) {
  std::string script = "window.__QRV_IPC__&&window.__QRV_IPC__.dispatch(" + std::to_string(callback_id) + "," +
                       dump_json(payload) + ");";
  post_to_main([label, script = std::move(script)] {
    if (View* v = find_view(label)) evaluate(v->view, script);
  });
}

}  // namespace qrv::shell
