// What WebDriver needs from the program (QUORVILANTH_AUTOMATION=1 only), and the test hooks
// that exist only then.
#include "shell/internal.hpp"
#include "platform/runtime.hpp"

namespace qrv::shell::detail {
namespace {

// The view a new WebDriver session drives: the window whose closing ends the program.
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer) {
  for (auto& v : state().views)
    if (v->window && v->config->closing_ends_program) return v->view;
  return nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "quorvilanth");
  webkit_application_info_set_version(info, 0, 1, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), nullptr);
}

// Answers a message at once, for measuring the bare bridge cost.
gboolean on_ping_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  webkit_script_message_reply_return_value(reply, value);
  return TRUE;
}

}  // namespace

void enable_automation(WebKitWebContext* context) {
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
}

void add_automation_handlers(WebKitUserContentManager* ucm) {
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "qrvping", nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::qrvping", G_CALLBACK(on_ping_message), nullptr);
}

bool dispatch_automation_command(Invocation& inv) {
  // An event sent from a worker thread of the runtime.
  if (inv.command == "automation_emit_from_worker") {
    auto args = args_of(inv);
    auto event = args.opt_text("event");
    if (!event) return inv.reply(fail(event.error())), true;
    auto payload = args.opt_raw("payload");
    if (!payload) return inv.reply(fail(payload.error())), true;
    platform::spawn_task([inv = std::move(inv), event = event->value_or("automation"),
                          payload = *payload ? **payload : json(nullptr)] {
      emit(event, payload);
      inv.reply(json(nullptr));
    });
    return true;
  }
  return false;
}

}  // namespace qrv::shell::detail
