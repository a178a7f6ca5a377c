#pragma once
// What a bench's bare WebKitGTK peer needs to be driven through WebKitWebDriver as the program
// is: automation allowed on its web context, and each session told the program's name (which
// the client's browserName must match) and handed the view its pages run in.
#include <webkit2/webkit2.h>

namespace qrv::bench {

struct WebDriverPeer {
  const char* name;             // the browserName the harness asks for
  WebKitWebView* (*view)();     // the view a session's pages run in
};

inline void allow_webdriver(WebKitWebContext* context, const WebDriverPeer& peer) {
  webkit_web_context_set_automation_allowed(context, TRUE);
  auto on_started = +[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    const auto* p = static_cast<const WebDriverPeer*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, p->name);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    auto on_create = +[](WebKitAutomationSession*, gpointer d) { return static_cast<const WebDriverPeer*>(d)->view(); };
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create), data);
  };
  g_signal_connect(context, "automation-started", G_CALLBACK(on_started), const_cast<WebDriverPeer*>(&peer));
}

}  // namespace qrv::bench
