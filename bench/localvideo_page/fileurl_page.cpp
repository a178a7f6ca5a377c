// The yardstick for our localvideo path: a plain WebKitGTK web view with nothing of the product
// linked in, which opens one file:// page and is driven through WebDriver exactly as the program
// is, so the bench runs the same page script on both and alternates between them.
//
//   QUORVILANTH_AUTOMATION=1 qrv_fileurl_page URL
//
// An ephemeral web context with the smallest memory cache (repeated loads read the file again)
// and file access from file:// pages allowed, so the page may load other local files.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "../common/webdriver_peer.hpp"

namespace {

WebKitWebView* g_view = nullptr;

constexpr qrv::bench::WebDriverPeer kPeer{"qrv_fileurl_page", [] { return g_view; }};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: QUORVILANTH_AUTOMATION=1 %s URL\n", argv[0]);
    return 64;
  }
  const char* automation = std::getenv("QUORVILANTH_AUTOMATION");
  if (!automation || std::string(automation) != "1") {
    std::fprintf(stderr, "%s is driven through WebDriver: set QUORVILANTH_AUTOMATION=1\n", argv[0]);
    return 64;
  }
  gtk_init(&argc, &argv);

  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  qrv::bench::allow_webdriver(context, kPeer);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_allow_file_access_from_file_urls(settings, TRUE);
  g_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                        "is-controlled-by-automation", TRUE, nullptr));
  g_object_unref(settings);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(g_view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(g_view, argv[1]);
  gtk_main();
  g_object_unref(context);
  return 0;
}
