#pragma once
// The desktop web-view shell: two GTK windows with WebKit views made from the configuration,
// the command bridge, the event channel, custom URI schemes and plugin commands.
//
// Threads: builder calls, scheme handlers and plugin handlers run on the GTK main thread.
// Replies, responders, emit() and the window requests may be called from any thread; what they
// do to GTK or WebKit always happens on the main thread (see main_thread.hpp). A reply or a
// response given on the main thread reaches WebKit at once, one from any other thread at the
// next turn of the loop; after the loop has ended neither reaches anything.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "config/app_config.hpp"
#include "shell/main_thread.hpp"

namespace qrv::shell {

// Ordered: result records keep their keys in the order they were written.
using json = nlohmann::ordered_json;

// Answers a call exactly once, from any thread. A failure reaches the page as a plain string.
using ReplyFn = std::function<void(Result<json>)>;

// Answers with a result that is already JSON text (valid JSON, valid UTF-8), so a large result
// is not built as a value only to be written out again. It shares `reply`'s once-only rule.
using TextReplyFn = std::function<void(std::string json_text)>;

struct Invocation {
  std::string command;       // "show_overlay" or "plugin:sql|load"
  json args;                 // always an object
  std::string window_label;  // the window whose web view sent the call
  ReplyFn reply;
  TextReplyFn reply_json_text;  // set by the bridge; callers of handlers in tests may leave it empty
};

// Own commands: returns false when the name is not one of ours; the shell then answers
// "Command {} not found" itself, so the handler must not have replied.
using CommandHandler = std::function<bool(Invocation&)>;

// A plugin command handler runs on the main thread after the authority granted the call.
using PluginHandler = std::function<void(Invocation)>;

struct Plugin {
  std::string area;                                              // "sql", "dialog", ...
  std::vector<std::pair<std::string, PluginHandler>> commands;   // names inside the area
  std::string page_script;  // JavaScript run in every page at document start, if any
  std::function<void()> setup;  // once, on the main thread, after the windows exist
};

struct SchemeRequest {
  std::string uri;
  std::string path;                            // the URI's path, still percent-encoded
  std::string method;
  std::map<std::string, std::string> headers;  // names lower-cased
};

struct SchemeResponse {
  int status = 200;
  std::string content_type;  // empty: no Content-Type
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Instead of `body`: an open file read from its current offset for `body_length` bytes, so a
  // large answer is streamed rather than held in memory. The shell takes ownership of the fd.
  int body_fd = -1;
  uint64_t body_length = 0;
};

using SchemeResponder = std::function<void(SchemeResponse)>;
using SchemeHandler = std::function<void(const SchemeRequest&, SchemeResponder)>;

class Builder {
 public:
  Builder();
  Builder& register_uri_scheme(std::string scheme, SchemeHandler handler);
  Builder& plugin(Plugin plugin);
  Builder& invoke_handler(CommandHandler handler);
  // Opens the display and creates the windows of the configuration.
  VoidResult build(config::ApplicationContext context);
  // Runs the event loop until the program ends; work still queued for the main thread then is
  // dropped (main_thread.hpp).
  void run();
};

// --- Windows -----------------------------------------------------------------------------

struct WindowRef {
  std::string label;
};

// A live window by label (thread-safe; closed windows are gone).
std::optional<WindowRef> get_window(const std::string& label);
std::vector<std::string> window_labels();

// Requests queued to the event loop; they fail only when the loop no longer runs.
VoidResult set_position(const WindowRef& w, int32_t x, int32_t y);  // physical pixels
VoidResult show(const WindowRef& w);
VoidResult hide(const WindowRef& w);

// Main thread only.
bool is_visible(const std::string& label);

// --- Events ------------------------------------------------------------------------------

// Sends an event to every window (the sender's included). Never blocks.
void emit(const std::string& event, const json& payload);
// Sends an event to the one window with this label, if it is live. Never blocks.
void emit_to(const std::string& label, const std::string& event, const json& payload);

// --- Monitors (main thread) ---------------------------------------------------------------

struct Monitor {
  std::optional<std::string> name;
  int32_t x = 0, y = 0;           // physical pixels
  uint32_t width = 0, height = 0; // physical pixels
  double scale_factor = 1.0;
};
Result<std::vector<Monitor>> available_monitors();
std::optional<Monitor> primary_monitor();

// --- Misc ----------------------------------------------------------------------------------

// Main thread (set by build() before any command runs).
const config::CommandAuthority& authority();

}  // namespace qrv::shell
