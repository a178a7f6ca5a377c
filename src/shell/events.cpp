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
  auto args = args_of(inv);
  auto event = args.text("event");
  if (!event) return inv.reply(fail(event.error()));
  auto handler = args.u32("handler");
  if (!handler) return inv.reply(fail(handler.error()));
  uint64_t id = state().next_event_id++;
  v->listeners[id] = Listener{std::move(*event), *handler};
  inv.reply(json(id));
}

void event_unlisten(Invocation inv) {
  auto id = args_of(inv).i64("eventId");
  if (!id) return inv.reply(fail(id.error()));
  if (View* v = find_view(inv.window_label)) v->listeners.erase(static_cast<uint64_t>(*id));
  inv.reply(json(nullptr));
}

void event_emit(Invocation inv) {
  auto args = args_of(inv);
  auto event = args.text("event");
  if (!event) return inv.reply(fail(event.error()));
  auto payload = args.opt_raw("payload");
  if (!payload) return inv.reply(fail(payload.error()));
  // The payload is read in place, not copied: a page's message is at most kMaxMessageDepth deep.
  emit(*event, *payload ? **payload : json(nullptr));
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

namespace {

// An empty label sends to every window.
void deliver(std::string label, const std::string& event, const json& payload) {
  // The payload becomes text here, on the caller's thread: the caller's value may change or go
  // away as soon as emit returns.
  std::string payload_text = dump_json(payload);
  post_to_main([label = std::move(label), event, payload_text = std::move(payload_text)] {
    for (auto& v : state().views) {
      if (!v->window || (!label.empty() && v->label != label)) continue;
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

}  // namespace

void emit(const std::string& event, const json& payload) { deliver(std::string(), event, payload); }

void emit_to(const std::string& label, const std::string& event, const json& payload) {
  if (!label.empty()) deliver(label, event, payload);
}

void call_page_callback(const std::string& label, uint64_t callback_id, const json& payload) {
  std::string script = "window.__QRV_IPC__&&window.__QRV_IPC__.dispatch(" + std::to_string(callback_id) + "," +
                       dump_json(payload) + ");";
  post_to_main([label, script = std::move(script)] {
    if (View* v = find_view(label)) evaluate(v->view, script);
  });
}

}  // namespace qrv::shell
