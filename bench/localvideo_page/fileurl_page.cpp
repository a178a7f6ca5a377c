// Opens one page in a plain WebKitGTK web view and prints the text the page posts to
// window.webkit.messageHandlers.result: "RESULT ..." is printed without its tag (exit 0),
// "ERROR ..." goes to stderr (exit 1); a message handler rather than the title, because WebKit
// cuts long titles short. Nothing of the product is linked in: this is WebKit on its own, as a
// yardstick for our localvideo path.
//
//   qrv_fileurl_page URL [SECONDS]
//
// File access from file:// pages is allowed so that a file:// page may XHR other local files.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

int g_exit = 3;

void on_result(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  std::string t(text);
  g_free(text);
  if (t.rfind("RESULT ", 0) == 0) {
    std::printf("%s\n", t.c_str() + 7);
    g_exit = 0;
  } else if (t.rfind("ERROR ", 0) == 0) {
    std::fprintf(stderr, "%s\n", t.c_str() + 6);
    g_exit = 1;
  } else {
    return;
  }
  std::fflush(stdout);
  gtk_main_quit();
}

gboolean on_timeout(gpointer) {
  std::fprintf(stderr, "the page did not report in time\n");
  g_exit = 2;
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

void on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  std::fprintf(stderr, "loading %s failed: %s\n", uri, error->message);
  g_exit = 1;
  gtk_main_quit();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s URL [SECONDS]\n", argv[0]);
    return 64;
  }
  const unsigned seconds = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 600;
  gtk_init(&argc, &argv);

  // Ephemeral: no cache or storage on disk, and the memory cache as small as WebKit allows, so
  // repeated loads read the file again.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_allow_file_access_from_file_urls(settings, TRUE);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::result", G_CALLBACK(on_result), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "result");
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "settings", settings, "user-content-manager",
                                            content, nullptr));
  g_object_unref(content);
  g_object_unref(settings);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);

  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
  g_timeout_add_seconds(seconds, on_timeout, nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_main();

  gtk_widget_destroy(window);
  g_object_unref(context);
  return g_exit;
}
