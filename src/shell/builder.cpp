// Builder: collects schemes, plugins and the command handler, makes the web context and the
// windows of the configuration, and runs the loop.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <glib-unix.h>

#include "platform/gpu.hpp"
#include "platform/paths.hpp"
#include "platform/private_files.hpp"
#include "platform/runtime.hpp"
#include "platform/work_dir.hpp"
#include "shell/internal.hpp"
#include "shell/main_thread.hpp"

namespace qrv::shell {
namespace detail {

State& state() {
  static State* s = new State;
  return *s;
}

std::string dump_json(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

ArgReader args_of(const Invocation& inv) {
  auto bar = inv.command.rfind('|');
  return ArgReader(inv.args, bar == std::string::npos ? inv.command : inv.command.substr(bar + 1));
}

bool is_own_origin(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  std::string_view origin(kAppOrigin);
  return u.size() > origin.size() && u.substr(0, origin.size()) == origin && u[origin.size()] == '/';
}

}  // namespace detail

using namespace detail;

namespace {

bool automation_requested() {
  const char* automation = std::getenv("QUORVILANTH_AUTOMATION");
  return automation && std::string(automation) == "1";
}

}  // namespace

Builder::Builder() { mark_main_thread(); }

Builder& Builder::register_uri_scheme(std::string scheme, SchemeHandler handler) {
  state().schemes.push_back({std::move(scheme), std::move(handler)});
  return *this;
}

Builder& Builder::plugin(Plugin p) {
  state().plugins.push_back(std::move(p));
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  state().command_handler = std::move(handler);
  return *this;
}

VoidResult Builder::build(config::ApplicationContext context) {
  mark_main_thread();
  State& s = state();
  s.context = std::move(context);
  s.automation = automation_requested();
  s.gpu = platform::has_gpu_render_node();

  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return fail(std::string("cannot open display ") + (display && *display ? display : "(DISPLAY is not set)"));
  }
  // The pages are dark; the pop-ups GTK draws for them (a drop-down's list, a spinner's
  // buttons, the file chooser) follow the theme's dark variant where it has one.
  if (GtkSettings* gtk = gtk_settings_get_default())
    g_object_set(gtk, "gtk-application-prefer-dark-theme", TRUE, nullptr);

  // With no data folder (no HOME), the storage goes to the work folder, which is checked to be
  // this user's alone: a fixed name in the shared temp folder could be another user's, made
  // there first, and the pages would take their settings from it.
  auto data_dir = platform::app_data_dir();
  if (!data_dir) data_dir = platform::work_dir();
  if (!data_dir) return fail("no folder for the web view's storage: " + data_dir.error());
  std::string base = (*data_dir / "webkit").string();
  std::string cache = base + "-cache";
  // WebKit would make these with the umask's modes. Made 0700 first (and narrowed, when an
  // earlier run left them open), they keep what WebKit puts inside them (cookies, local
  // storage, the page cache) out of other users' reach.
  for (const std::string& dir : {base, cache})
    if (auto made = platform::make_private_dir(dir); !made) std::fprintf(stderr, "%s\n", made.error().c_str());
  WebKitWebsiteDataManager* data_manager =
      webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(),
                                      nullptr);
  s.web_context = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);
  webkit_web_context_set_cache_model(s.web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  register_schemes(s.web_context);
  if (s.automation) enable_automation(s.web_context);

  register_event_commands();
  register_window_commands();
  for (auto& p : s.plugins)
    for (auto& [name, handler] : p.commands) s.plugin_commands["plugin:" + p.area + "|" + name] = handler;

  for (const auto& wc : s.context.config.windows)
    if (wc.create) make_window(wc);
  for (auto& p : s.plugins)
    if (p.setup) p.setup();
  return {};
}

namespace {
// A program told to end (kill, logout, Ctrl+C) ends as if its window were closed, so its exit
// hooks still stop the children it started: the screen recorder, for one, never ends by
// itself, and an ended program must not leave it recording.
gboolean on_end_signal(gpointer) {
  end_program_now();
  return G_SOURCE_CONTINUE;
}
}  // namespace

void Builder::run() {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, on_end_signal, nullptr);
  if (!platform::program_ending()) gtk_main();
  end_main_loop_work();
}

const config::CommandAuthority& authority() { return state().context.authority; }

}  // namespace qrv::shell
