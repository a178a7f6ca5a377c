#pragma once
// What the shell's own files share; nothing outside src/shell includes this.
#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "common/args.hpp"
#include "shell/reload_budget.hpp"
#include "shell/shell.hpp"

namespace qrv::shell::detail {

inline constexpr const char* kAppScheme = "app";
inline constexpr const char* kAppOrigin = "app://localhost";
inline constexpr const char* kMessageHandler = "qrv";
// A bridge message nested deeper than this is malformed: it is refused before it is built.
inline constexpr std::size_t kMaxMessageDepth = 256;  // also named in page_scripts/bridge.js
// The longest bridge message, in bytes of its UTF-8 text: far beyond any call of the program's
// own (a screenshot's PNG travels as a path), and small enough that a page cannot make the shell
// convert, parse and hold hundreds of megabytes. The page's primitive gets it as
// __QRV_MAX_MESSAGE__ and refuses a longer message before it is sent; this side does not rely
// on that.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{16} << 20;
inline constexpr const char* kMessageTooLarge = "the message is larger than the bridge takes (16 MiB)";

struct Listener {
  std::string event;
  uint64_t handler;  // page callback id
};

struct View {
  const config::WindowConfig* config = nullptr;  // points into State::context, which outlives it
  std::string label;
  GtkWidget* window = nullptr;  // nullptr once the window is gone: the one record of liveness
  WebKitWebView* view = nullptr;  // set and cleared with `window`, which owns it
  WebKitUserContentManager* ucm = nullptr;  // likewise
  std::map<uint64_t, Listener> listeners;  // by event id; main thread only
  bool composited = false;  // painting with compositing for good (see windows.cpp); main thread only
  ReloadBudget reloads{3, std::chrono::minutes(1)};  // after its web process dies; main thread only
  // Its web process has died and no load has started another; main thread only.
  bool web_process_gone = false;
};

struct SchemeEntry {
  std::string scheme;
  SchemeHandler handler;
};

struct State {
  std::vector<SchemeEntry> schemes;
  std::vector<Plugin> plugins;
  std::map<std::string, PluginHandler> plugin_commands;  // "plugin:area|command"
  CommandHandler command_handler;
  config::ApplicationContext context;
  WebKitWebContext* web_context = nullptr;
  // Grown and changed on the main thread only, under views_mu; the main thread reads without
  // the lock, every other thread reads under it.
  std::mutex views_mu;
  std::vector<std::unique_ptr<View>> views;
  uint64_t next_event_id = 1;
  bool automation = false;
  bool gpu = true;  // a GPU render node was found at start-up
};

State& state();

// Main thread: a live window's record, or nullptr.
View* find_view(const std::string& label);
View* view_of_ucm(WebKitUserContentManager* ucm);
View* view_of_web_view(WebKitWebView* web_view);

std::string dump_json(const json& j);

// The shared argument reader for one of the shell's commands, named as its errors name it
// ("listen" for "plugin:event|listen").
ArgReader args_of(const Invocation& inv);
bool is_own_origin(const char* uri);

// Windows and views (windows.cpp).
void make_window(const config::WindowConfig& wc);
void register_window_commands();
// Ends the program as closing its main window does: the exit hooks run (child processes such
// as the screen recorder are ended), the windows go and the loop quits. Main thread.
void end_program_now();

// Bridge (bridge.cpp).
gboolean on_script_message(WebKitUserContentManager* ucm, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer);

// Events (events.cpp).
void register_event_commands();

// URI schemes (schemes.cpp).
void register_schemes(WebKitWebContext* context);

// Automation (automation.cpp): only when QUORVILANTH_AUTOMATION=1.
void enable_automation(WebKitWebContext* context);
void add_automation_handlers(WebKitUserContentManager* ucm);
// Commands that exist only under automation; true when `inv` was one of them.
bool dispatch_automation_command(Invocation& inv);

// Page scripts (page_scripts.cpp): the bridge primitive first, then the drag regions.
std::vector<std::string> page_scripts(const std::string& label, bool automation);

}  // namespace qrv::shell::detail
