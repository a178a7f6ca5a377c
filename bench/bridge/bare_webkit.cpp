// The yardstick for the program's start-up and idle memory: plain WebKitGTK 4.1 with nothing of
// ours linked in. It opens one window (or two, one of them hidden, as the program does) on a
// one-line page served from a custom scheme, in one web context with a data manager under the
// XDG data folder, as the program's windows are made.
//
//   qrv_bare_webkit [WINDOWS]      WINDOWS is 1 (default) or 2
//
// Under WebDriver (QUORVILANTH_AUTOMATION=1, the variable the end-to-end harness sets) it
// answers the automation session as the program does, so both are started and timed by the
// same harness. Without it, once every page has loaded it prints "loaded" on standard output
// and keeps running until it is ended. QUORVILANTH_BENCH_PAGE_SCRIPT and QUORVILANTH_CONSOLE
// mean what they mean to the program: a script every page runs at document start, and the
// pages' console written to standard output, so a bench can time both without WebDriver.
// QRV_BARE_REPLY_FILE names a file for the floor of the program's bridge: every page then has a
// script message handler "bare" that answers "small" with the two characters {}, "small*N" with
// a JSON array of N of them (the program's reply to N calls sent in one message), and anything
// else with the file's text, a long text as the reply's error message as the program's shell
// sends its long replies (bench/sql_page).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "../common/webdriver_peer.hpp"

namespace {

constexpr const char kPage[] = "<!doctype html><html><body><p>bare</p></body></html>";

std::vector<WebKitWebView*> g_views;
int g_loaded = 0;

void on_scheme(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, nullptr);
  webkit_uri_scheme_request_finish(request, stream, sizeof kPage - 1, "text/html");
  g_object_unref(stream);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  if (++g_loaded == static_cast<int>(g_views.size())) {
    std::printf("loaded\n");
    std::fflush(stdout);
  }
}

constexpr qrv::bench::WebDriverPeer kPeer{"qrv_bare_webkit",
                                         [] { return g_views.empty() ? nullptr : g_views.front(); }};

std::string g_reply;

gboolean on_bare_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  char* raw = jsc_value_to_string(value);
  const std::string text(raw);
  g_free(raw);
  const bool small = text == "small";
  if (text.rfind("small*", 0) == 0) {
    const int n = std::atoi(text.c_str() + 6);
    std::string many = "[";
    for (int i = 0; i < n; ++i) many += i ? ",{}" : "{}";
    many += "]";
    JSCValue* v = jsc_value_new_string(jsc_value_get_context(value), many.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  } else if (small || g_reply.size() < 64 * 1024) {
    JSCValue* v = jsc_value_new_string(jsc_value_get_context(value), small ? "{}" : g_reply.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  } else {
    webkit_script_message_reply_return_error_message(reply, g_reply.c_str());
  }
  return TRUE;
}

std::string read_file(const char* path, const char* what) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in) {
    std::fprintf(stderr, "cannot read %s %s\n", what, path);
    std::exit(1);
  }
  return text.str();
}

std::string bench_page_script() {
  const char* path = std::getenv("QUORVILANTH_BENCH_PAGE_SCRIPT");
  if (!path || !*path) return {};
  return read_file(path, "QUORVILANTH_BENCH_PAGE_SCRIPT");
}

}  // namespace

int main(int argc, char** argv) {
  const int windows = argc > 1 && std::atoi(argv[1]) == 2 ? 2 : 1;
  const char* automation_env = std::getenv("QUORVILANTH_AUTOMATION");
  const bool automation = automation_env && std::string(automation_env) == "1";
  gtk_init(&argc, &argv);

  const char* data = std::getenv("XDG_DATA_HOME");
  std::string base = std::string(data && *data ? data : "/tmp") + "/qrv-bare-webkit";
  std::string cache = base + "-cache";
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, "bare", on_scheme, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "bare");
  if (automation) {
    qrv::bench::allow_webdriver(context, kPeer);
  }

  const std::string script = bench_page_script();
  const char* reply_file = std::getenv("QRV_BARE_REPLY_FILE");
  if (reply_file && *reply_file) g_reply = read_file(reply_file, "QRV_BARE_REPLY_FILE");
  const char* console_env = std::getenv("QUORVILANTH_CONSOLE");
  const bool console = console_env && std::string(console_env) == "1";

  for (int i = 0; i < windows; ++i) {
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    if (reply_file && *reply_file) {
      webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "bare", nullptr);
      g_signal_connect(ucm, "script-message-with-reply-received::bare", G_CALLBACK(on_bare_message), nullptr);
    }
    if (!script.empty()) {
      WebKitUserScript* s = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(ucm, s);
      webkit_user_script_unref(s);
    }
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", ucm,
                                              "is-controlled-by-automation", automation ? TRUE : FALSE,
                                              nullptr));
    g_object_unref(ucm);
    if (console) webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view), TRUE);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    // The second window stays hidden but realized, as the program's overlay does.
    if (i == 0) gtk_widget_show(window); else gtk_widget_realize(window);
    webkit_web_view_load_uri(view, i == 0 ? "bare://localhost/index.html" : "bare://localhost/second.html");
    g_views.push_back(view);
  }
  gtk_main();
  return 0;
}
