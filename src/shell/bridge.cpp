// The command bridge: a page's script message with reply becomes an Invocation, which passes
// the command authority (plugin commands) and reaches its handler; the answer goes back as the
// JSON text of {"ok": value} or {"err": message}.
#include <atomic>
#include <memory>

#include "shell/internal.hpp"
#include "shell/main_thread.hpp"

namespace qrv::shell::detail {
namespace {

// Holds the page's pending promise. Answers once; if every copy of the reply function goes
// away unanswered, the page still gets an error instead of a promise that never settles.
// Whichever thread answers, the WebKit calls run on the main thread.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c) : reply_(r), context_(c) {
    webkit_script_message_reply_ref(reply_);
    g_object_ref(context_);
  }
  ~PendingReply() {
    if (!done_.exchange(true)) finish(dump_json(json{{"err", "the command ended without an answer"}}));
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void answer(Result<json> result) {
    if (done_.exchange(true)) return;
    finish(result ? dump_json(json{{"ok", *result}}) : dump_json(json{{"err", result.error()}}));
  }

 private:
  void finish(std::string text) {
    // Raw pointers, so that work dropped after the loop ended releases nothing off the main
    // thread.
    auto* r = reply_;
    auto* c = context_;
    run_on_main([r, c, text = std::move(text)] {
      JSCValue* v = jsc_value_new_string(c, text.c_str());
      webkit_script_message_reply_return_value(r, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    });
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> done_{false};
};

ReplyFn make_reply(WebKitScriptMessageReply* reply, JSCContext* ctx) {
  auto pending = std::make_shared<PendingReply>(reply, ctx);
  return [pending](Result<json> r) { pending->answer(std::move(r)); };
}

void dispatch(Invocation inv) {
  const std::string& cmd = inv.command;
  if (cmd.rfind("plugin:", 0) == 0) {
    if (auto refusal = state().context.authority.refuse(cmd, inv.window_label, true))
      return inv.reply(fail(*refusal));
    auto it = state().plugin_commands.find(cmd);
    if (it == state().plugin_commands.end())
      return inv.reply(fail("plugin command " + cmd + " is not available"));
    return it->second(std::move(inv));
  }
  if (state().automation && dispatch_automation_command(inv)) return;
  if (!state().command_handler || !state().command_handler(inv))
    inv.reply(fail("Command " + cmd + " not found"));
}

}  // namespace

gboolean on_script_message(WebKitUserContentManager* ucm, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer) {
  View* v = view_of_ucm(ucm);
  ReplyFn answer = make_reply(reply, jsc_value_get_context(value));
  // Only the program's own pages reach native code.
  if (!v || !is_own_origin(webkit_web_view_get_uri(v->view))) {
    answer(fail("the command bridge is only open to the application's own pages"));
    return TRUE;
  }
  Invocation inv;
  inv.window_label = v->label;
  inv.reply = std::move(answer);
  if (!jsc_value_is_string(value)) {
    inv.reply(fail("malformed bridge message"));
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  json msg = json::parse(text, nullptr, false);
  g_free(text);
  if (!msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) {
    inv.reply(fail("malformed bridge message"));
    return TRUE;
  }
  inv.command = msg["cmd"].get<std::string>();
  inv.args = msg.value("args", json::object());
  if (!inv.args.is_object()) inv.args = json::object();
  dispatch(std::move(inv));
  return TRUE;
}

}  // namespace qrv::shell::detail
