// The web-view shell over GTK 3 and WebKitGTK: windows from the configuration, the command
// bridge (script messages with replies), the event channel, URI schemes and plugin commands.
#include "shell/shell.hpp"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <gio/gunixinputstream.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "common/strings.hpp"
#include "platform/paths.hpp"
#include "platform/runtime.hpp"
#include "shell/assets.hpp"
#include "shell/native.hpp"

namespace qrv::shell {
namespace {

// kAppOrigin repeats this scheme, and make_view spells the kMessageHandler name out again in its
// signal detail "::qrv"; a change to one of these must be made in its partner too.
constexpr const char* kAppScheme = "app";
constexpr const char* kAppOrigin = "app://localhost";
constexpr const char* kMessageHandler = "qrv";

struct Listener {
  std::string event;
  uint64_t handler;  // page callback id
};

// One configured window and its page. The entry stays in State::views after the window is
// destroyed, with window set to null as the mark of a dead view, so raw View pointers held by
// signal handlers keep pointing at a live object.
struct View {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  std::map<uint64_t, Listener> listeners;  // by event id; main thread only
};

// build() hands the address of each entry to WebKit as callback data, so the vector holding them
// must not grow or be reordered after that.
struct SchemeEntry {
  std::string scheme;
  SchemeHandler handler;
};

// Everything the shell shares between its callbacks. Builder fills schemes, plugins and the
// command handler first; build() then reads them to set up WebKit and the windows.
struct State {
  std::vector<SchemeEntry> schemes;
  std::vector<Plugin> plugins;
  std::map<std::string, PluginHandler> plugin_commands;  // "plugin:area|command"
  CommandHandler command_handler;
  config::ApplicationContext context;
  WebKitWebContext* web_context = nullptr;
  std::vector<std::unique_ptr<View>> views;  // main thread only
  // Shared by all windows, so an event id is unique across the whole program and not just within
  // one view.
  uint64_t next_event_id = 1;
  bool automation = false;
};

// Allocated once and not deleted, so no destructor runs at exit while late callbacks or worker
// threads might still use it.
State& state() {
  static State* s = new State;
  return *s;
}

// Labels of live windows, readable from any thread.
std::mutex g_labels_mu;
// A copy of the live window names kept apart from State::views, because that vector may only be
// touched on the main thread. make_window adds a label and on_window_destroy removes it.
std::set<std::string> g_live_labels;
std::atomic<bool> g_loop_running{false};
// Set once, by whichever path ends the program first. The exchange on it makes the exit hooks and
// gtk_main_quit run a single time, and queue_window_request refuses work once it is true.
std::atomic<bool> g_loop_ended{false};
// Compared with the current thread to choose between running a closure directly and posting it. It
// must be set before other threads start asking.
std::thread::id g_main_thread;

std::mutex g_scope_mu;
std::set<std::string> g_fs_scope;

// Skips views whose window is already destroyed, so a non-null result has a usable window pointer.
// Main thread only, and the window can go away as soon as control returns to the loop.
View* find_view(const std::string& label) {
  for (auto& v : state().views)
    if (v->label == label && v->window) return v.get();
  return nullptr;
}

// Maps a script message back to its window by the content manager that received it, so the page
// cannot claim another window's label. Unlike find_view it does not test whether the window is
// still there.
View* view_of_ucm(WebKitUserContentManager* ucm) {
  for (auto& v : state().views)
    if (v->ucm == ucm) return v.get();
  return nullptr;
}

// Compact output. Invalid UTF-8 is replaced with U+FFFD instead of making dump() throw, which
// matters because this runs inside C callbacks.
std::string dump_json(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool is_own_origin(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  std::string_view origin(kAppOrigin);
  return u.size() > origin.size() && u.substr(0, origin.size()) == origin && u[origin.size()] == '/';
}

// --- main-thread marshalling --------------------------------------------------------------

gboolean run_boxed(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}

// GLib calls this after run_boxed has finished, so the heap copy of the function is freed here and
// not in run_boxed.
void destroy_boxed(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// Hands a closure to the default main context. GLib runs it before this call returns if the
// calling thread already owns that context, as it does inside a GTK callback; otherwise it is
// queued for the loop. Callers must not count on it being deferred.
void post_main(std::function<void()> fn) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_boxed,
                             new std::function<void()>(std::move(fn)), destroy_boxed);
}

// --- replies ---------------------------------------------------------------------------------

// Holds the page's pending promise. Answers once; if every copy of the reply function goes
// away unanswered, the page still gets an error instead of a promise that never settles.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  // Whoever flips this first owns the single send and the single release. Both answer() and the
  // destructor go through it, so the references are dropped exactly once.
  std::atomic<bool> done{false};

  // Takes its own references because a command may answer long after the signal handler that
  // received the message has returned.
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c) : reply(r), context(c) {
    webkit_script_message_reply_ref(reply);
    g_object_ref(context);
  }
  ~PendingReply() {
    if (!done.exchange(true)) {
      auto* r = reply;
      auto* c = context;
      // Captures the two raw pointers and not this: the object is already being destroyed, and a
      // posted closure would run after it is gone. The references taken in the constructor keep
      // both pointers valid until release().
      auto finish = [r, c] {
        send(r, c, dump_json(json{{"err", "the command ended without an answer"}}));
        release(r, c);
      };
      if (std::this_thread::get_id() == g_main_thread) finish(); else post_main(finish);
    }
  }
  // Creates a JavaScript value, so it has to run on the main thread; the callers see to that.
  static void send(WebKitScriptMessageReply* r, JSCContext* c, const std::string& text) {
    JSCValue* v = jsc_value_new_string(c, text.c_str());
    webkit_script_message_reply_return_value(r, v);
    g_object_unref(v);
  }
  static void release(WebKitScriptMessageReply* r, JSCContext* c) {
    webkit_script_message_reply_unref(r);
    g_object_unref(c);
  }
  // May be called from any thread. The page receives JSON text in both cases: a result of 7
  // becomes {"ok":7} and a failure becomes {"err":"..."}, so it has to look inside the text to
  // tell success from error.
  void answer(Result<json> result) {
    // A second answer is dropped silently, since the references may already have been released.
    if (done.exchange(true)) return;
    // The text is built on the calling thread, which keeps large results from being serialised on
    // the main thread.
    std::string text = result ? dump_json(json{{"ok", *result}}) : dump_json(json{{"err", result.error()}});
    auto* r = reply;
    auto* c = context;
    auto finish = [r, c, text] {
      send(r, c, text);
      release(r, c);
    };
    if (std::this_thread::get_id() == g_main_thread) finish(); else post_main(finish);
  }
};

// The shared pointer lets the reply function be copied freely. All copies refer to one
// PendingReply, and its destructor runs when the last copy goes, which triggers the fallback error
// if nobody answered.
ReplyFn make_reply(WebKitScriptMessageReply* reply, JSCContext* ctx) {
  auto pending = std::make_shared<PendingReply>(reply, ctx);
  return [pending](Result<json> r) { pending->answer(std::move(r)); };
}

// --- core plugin commands ---------------------------------------------------------------------

std::string target_label(const Invocation& inv) {
  // An explicit string label lets one window act on another. A missing label, or one that is not a
  // string, means the window that sent the command.
  if (inv.args.contains("label") && inv.args["label"].is_string())
    return inv.args["label"].get<std::string>();
  return inv.window_label;
}

// Registers a page callback for an event in the calling window. The number in "handler" comes from
// the page's own register(); the reply is a different number, the event id, which unlisten
// expects.
void event_listen(Invocation inv) {
  View* v = find_view(inv.window_label);
  if (!v) return inv.reply(fail("window not found"));
  if (!inv.args.contains("event") || !inv.args["event"].is_string())
    return inv.reply(fail("listen: missing event name"));
  if (!inv.args.contains("handler") || !inv.args["handler"].is_number_unsigned())
    return inv.reply(fail("listen: missing handler"));
  uint64_t id = state().next_event_id++;
  v->listeners[id] = Listener{inv.args["event"].get<std::string>(), inv.args["handler"].get<uint64_t>()};
  inv.reply(json(id));
}

// Looks only in the caller's own listeners. An unknown or missing id still gets a null reply, so
// unlistening twice does no harm.
void event_unlisten(Invocation inv) {
  if (View* v = find_view(inv.window_label))
    if (inv.args.contains("eventId") && inv.args["eventId"].is_number_unsigned())
      v->listeners.erase(inv.args["eventId"].get<uint64_t>());
  inv.reply(json(nullptr));
}

// Broadcasts through emit(), so the sending window receives the event as well if it listens for
// it. A missing payload is sent as null.
void event_emit(Invocation inv) {
  if (!inv.args.contains("event") || !inv.args["event"].is_string())
    return inv.reply(fail("emit: missing event name"));
  emit(inv.args["event"].get<std::string>(), inv.args.value("payload", json(nullptr)));
  inv.reply(json(nullptr));
}

void window_get_all(Invocation inv) {
  json labels = json::array();
  for (auto& v : state().views)
    if (v->window) labels.push_back(v->label);
  inv.reply(labels);
}

void window_is_visible(Invocation inv) {
  std::string label = target_label(inv);
  // Checked separately because is_visible() returns false both for a hidden window and for one
  // that does not exist.
  if (!find_view(label)) return inv.reply(fail("window not found: " + label));
  inv.reply(json(is_visible(label)));
}

// Gives the pointer position in root window coordinates, or 0,0 when the display has no seat or
// pointer. The drag calls need it because the request arrives as a script message, without the GDK
// button event.
void pointer_state(GtkWidget* w, int* x, int* y) {
  GdkDisplay* display = gtk_widget_get_display(w);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  *x = *y = 0;
  if (pointer) gdk_device_get_position(pointer, nullptr, x, y);
}

void window_start_dragging(Invocation inv) {
  View* v = find_view(target_label(inv));
  if (!v) return inv.reply(fail("window not found"));
  int x, y;
  pointer_state(v->window, &x, &y);
  // Button 1 matches the page script, which only asks for a drag on a primary press. The window
  // manager takes over the move from here, so the reply does not wait for the drag to end.
  gtk_window_begin_move_drag(GTK_WINDOW(v->window), 1, x, y, GDK_CURRENT_TIME);
  inv.reply(json(nullptr));
}

void window_toggle_maximize(Invocation inv) {
  View* v = find_view(target_label(inv));
  if (!v) return inv.reply(fail("window not found"));
  GtkWindow* w = GTK_WINDOW(v->window);
  if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w); else gtk_window_maximize(w);
  inv.reply(json(nullptr));
}

void window_start_resize_dragging(Invocation inv) {
  View* v = find_view(target_label(inv));
  if (!v) return inv.reply(fail("window not found"));
  static const std::pair<const char*, GdkWindowEdge> edges[] = {
      {"NorthWest", GDK_WINDOW_EDGE_NORTH_WEST}, {"North", GDK_WINDOW_EDGE_NORTH},
      {"NorthEast", GDK_WINDOW_EDGE_NORTH_EAST}, {"West", GDK_WINDOW_EDGE_WEST},
      {"East", GDK_WINDOW_EDGE_EAST},            {"SouthWest", GDK_WINDOW_EDGE_SOUTH_WEST},
      {"South", GDK_WINDOW_EDGE_SOUTH},          {"SouthEast", GDK_WINDOW_EDGE_SOUTH_EAST},
  };
  // An absent value becomes the empty string, which matches no edge name and ends in the error at
  // the bottom.
  std::string dir = inv.args.value("value", std::string());
  for (auto& [name, edge] : edges)
    if (dir == name) {
      int x, y;
      pointer_state(v->window, &x, &y);
      gtk_window_begin_resize_drag(GTK_WINDOW(v->window), edge, 1, x, y, GDK_CURRENT_TIME);
      return inv.reply(json(nullptr));
    }
  inv.reply(fail("unknown resize direction: " + dir));
}

// Keys have the form "plugin:area|command", the same form build() makes for plugins. build() calls
// this first, so a plugin using one of these keys would replace the command here.
void register_core_commands() {
  auto& cmds = state().plugin_commands;
  cmds["plugin:event|listen"] = event_listen;
  cmds["plugin:event|unlisten"] = event_unlisten;
  cmds["plugin:event|emit"] = event_emit;
  cmds["plugin:window|get_all_windows"] = window_get_all;
  cmds["plugin:window|is_visible"] = window_is_visible;
  cmds["plugin:window|start_dragging"] = window_start_dragging;
  cmds["plugin:window|internal_toggle_maximize"] = window_toggle_maximize;
  cmds["plugin:window|start_resize_dragging"] = window_start_resize_dragging;
}

// --- the bridge -------------------------------------------------------------------------------

void dispatch(Invocation inv) {
  // A reference into inv, so it must not be read once inv has been moved from.
  const std::string& cmd = inv.command;
  if (cmd.rfind("plugin:", 0) == 0) {
    // Asked before the table lookup, so a refused command gets the refusal text whether or not a
    // handler exists for it.
    if (auto refusal = state().context.authority.refuse(cmd, inv.window_label, true))
      return inv.reply(fail(*refusal));
    auto it = state().plugin_commands.find(cmd);
    if (it == state().plugin_commands.end())
      return inv.reply(fail("plugin command " + cmd + " is not available"));
    return it->second(std::move(inv));
  }
  // Test hook, only under automation: an event sent from a worker thread of the runtime.
  if (state().automation && cmd == "automation_emit_from_worker") {
    // The task takes over the invocation, including its reply function, so the answer comes from
    // the worker and PendingReply carries it back to the main thread.
    platform::spawn_task([inv = std::move(inv)] {
      emit(inv.args.value("event", std::string("automation")), inv.args.value("payload", json(nullptr)));
      inv.reply(json(nullptr));
    });
    return;
  }
  // The handler's return value says whether it knew the command, not whether it succeeded. After
  // true, nothing is answered here: the handler has to reply itself, then or later, through a copy
  // of inv.reply.
  if (!state().command_handler || !state().command_handler(inv))
    inv.reply(fail("Command " + cmd + " not found"));
}

// Under automation only: answers a message at once, for measuring the bare bridge cost.
gboolean on_ping_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  webkit_script_message_reply_return_value(reply, value);
  return TRUE;
}

// Entry point for page messages: finds the sending view, checks its origin, parses the text and
// hands an Invocation to dispatch(). It returns TRUE on every path because the reply has been
// taken over by then, even when the answer comes later.
gboolean on_script_message(WebKitUserContentManager* ucm, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer) {
  View* v = view_of_ucm(ucm);
  // Made before any check, so each early exit can reject the message with a reason.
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
  // Parsing without exceptions gives a discarded value for bad JSON, which then fails the
  // is_object() test below.
  json msg = json::parse(text, nullptr, false);
  g_free(text);
  if (!msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) {
    inv.reply(fail("malformed bridge message"));
    return TRUE;
  }
  inv.command = msg["cmd"].get<std::string>();
  inv.args = msg.value("args", json::object());
  // Handlers call contains() and value() on the arguments without checking their type, so null,
  // arrays and plain values are replaced by an empty object.
  if (!inv.args.is_object()) inv.args = json::object();
  dispatch(std::move(inv));
  return TRUE;
}

// --- URI schemes -----------------------------------------------------------------------------

void finish_scheme(WebKitURISchemeRequest* request, SchemeResponse resp) {
  GInputStream* stream;
  gint64 length;
  // A descriptor of zero or more wins over resp.body. The stream is told to close it, so ownership
  // of the descriptor passes to WebKit's side here, and body_length must state the number of bytes
  // to be sent.
  if (resp.body_fd >= 0) {
    // WebKit reads the stream asynchronously (a regular file's reads run on GIO's threads).
    stream = g_unix_input_stream_new(resp.body_fd, TRUE);
    length = static_cast<gint64>(resp.body_length);
  } else {
    // The body is moved to the heap and wrapped without copying its bytes. The string is deleted
    // when the last reference to the GBytes goes, which may be well after this function returns.
    auto* owned = new std::string(std::move(resp.body));
    GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    stream = g_memory_input_stream_new_from_bytes(bytes);
    length = static_cast<gint64>(g_bytes_get_size(bytes));
    // Drops only the local reference; the stream holds its own.
    g_bytes_unref(bytes);
  }
  WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(r, resp.status, nullptr);
  if (!resp.content_type.empty()) webkit_uri_scheme_response_set_content_type(r, resp.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  bool has_type = false;
  // Notes whether the handler supplied a Content-Type itself, in any letter case, so that a second
  // one is not appended below.
  for (auto& [k, val] : resp.headers) {
    soup_message_headers_append(headers, k.c_str(), val.c_str());
    has_type = has_type || g_ascii_strcasecmp(k.c_str(), "Content-Type") == 0;
  }
  // With explicit headers WebKit reads the type from them, so it must be among them.
  if (!has_type && !resp.content_type.empty())
    soup_message_headers_append(headers, "Content-Type", resp.content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(r, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, r);
  g_object_unref(r);
  g_object_unref(stream);
}

// Copies the request into plain values, so a handler can keep them and work on another thread
// without touching the WebKit object.
SchemeRequest to_scheme_request(WebKitURISchemeRequest* request) {
  SchemeRequest req;
  req.uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  req.path = path ? path : "";
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  req.method = method ? method : "GET";
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, h);
    const char *name, *value;
    // Names are lowered because HTTP header names ignore case; handlers must look them up in lower
    // case. If a name occurs twice, the last value stays.
    while (soup_message_headers_iter_next(&it, &name, &value))
      req.headers[to_lower_ascii(name)] = value;
  }
  return req;
}

void on_custom_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* entry = static_cast<SchemeEntry*>(data);
  // The handler may answer after this callback has returned, so the request is kept alive until
  // finish has run.
  g_object_ref(request);
  // Shared by all copies of the responder, so only the first response is used; finishing twice
  // would also drop the reference twice.
  auto responded = std::make_shared<std::atomic<bool>>(false);
  SchemeResponder responder = [request, responded](SchemeResponse resp) {
    if (responded->exchange(true)) return;
    // Mutable so that the response body can be moved out and not copied when the closure runs.
    auto finish = [request, resp = std::move(resp)]() mutable {
      finish_scheme(request, std::move(resp));
      g_object_unref(request);
    };
    if (std::this_thread::get_id() == g_main_thread) finish(); else post_main(std::move(finish));
  };
  entry->handler(to_scheme_request(request), std::move(responder));
}

// Serves the application's pages from the asset table in the context. It answers before returning,
// so unlike on_custom_scheme it needs no extra reference on the request.
void on_app_scheme(WebKitURISchemeRequest* request, gpointer) {
  const auto* table = state().context.assets;
  std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
  AssetResponse a;
  if (table) a = serve_asset(*table, state().context.config.csp, path);
  else a = AssetResponse{404, "text/plain", std::nullopt, "not found"};
  SchemeResponse resp;
  resp.status = a.status;
  resp.content_type = a.content_type;
  // The policy is sent as a header only when serve_asset supplies one for this path.
  if (a.csp) resp.headers.emplace_back("Content-Security-Policy", *a.csp);
  resp.body = std::move(a.body);
  finish_scheme(request, std::move(resp));
}

// --- page scripts -----------------------------------------------------------------------------

std::string ipc_script(const std::string& label, bool automation) {
  // The label goes in as a JSON string so that quotes in it cannot break the script. post()
  // returns the promise that PendingReply settles; dispatch() is the entry point for emit() and
  // call_page_callback(), and ignores ids no longer registered. The object is frozen and its
  // property fixed, so later scripts cannot swap it. A double press sends two commands:
  // start_dragging for the first press, then the maximize toggle when detail is 2.
  return R"JS((function () {
  if (window.__QRV_IPC__) return;
  var callbacks = new Map();
  var next = 1;
  var handler = window.webkit.messageHandlers.)JS" + std::string(kMessageHandler) + R"JS(;
  var ipc = {
    label: )JS" + dump_json(label) + R"JS(,
    automation: )JS" + (automation ? "true" : "false") + R"JS(,
    post: function (cmd, args) {
      return handler.postMessage(JSON.stringify({ cmd: cmd, args: args == null ? {} : args }));
    },
    register: function (cb, once) { var id = next++; callbacks.set(id, { cb: cb, once: !!once }); return id; },
    unregister: function (id) { callbacks.delete(id); },
    dispatch: function (id, payload) {
      var e = callbacks.get(id);
      if (!e) return;
      if (e.once) callbacks.delete(id);
      try { e.cb(payload); } catch (err) { console.error(err); }
    }
  };
  Object.defineProperty(window, "__QRV_IPC__", { value: Object.freeze(ipc), writable: false, configurable: false });
  // Drag regions: a primary press moves the window, a double press toggles maximize.
  document.addEventListener("mousedown", function (e) {
    if (e.button !== 0 || !e.target || !e.target.closest) return;
    if (!e.target.closest("[data-qrv-drag-region]")) return;
    e.preventDefault();
    var cmd = e.detail === 2 ? "plugin:window|internal_toggle_maximize" : "plugin:window|start_dragging";
    ipc.post(cmd, {}).catch(function (err) { console.error(err); });
  }, true);
})();)JS";
}

// Runs the source before the page's own scripts and only in the top frame, so embedded frames do
// not get the bridge object.
void add_user_script(WebKitUserContentManager* ucm, const std::string& source) {
  WebKitUserScript* s = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                               nullptr);
  webkit_user_content_manager_add_script(ucm, s);
  webkit_user_script_unref(s);
}

// --- windows ----------------------------------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  // A response decision is a different object type, so the navigation cast below would not fit it.
  // FALSE leaves the decision to WebKit's default handling.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(req);
  // Neither view may leave the application's own origin, nor open new windows.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !is_own_origin(uri)) {
    g_printerr("[shell] refused navigation to %s\n", uri ? uri : "(none)");
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

void on_load_changed(WebKitWebView* web_view, WebKitLoadEvent event, gpointer) {
  // Cleared at commit and not at the end of loading, because the new page's scripts can register
  // listeners while it is still loading, and those must survive.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  // A new document has none of the old page's listeners.
  for (auto& v : state().views)
    if (v->view == web_view) v->listeners.clear();
}

// Shuts down once: exit hooks first, while the other windows still exist, then the remaining
// windows, then the loop.
void end_program() {
  if (g_loop_ended.exchange(true)) return;
  platform::run_exit_hooks();
  // The overlay is frameless and has no taskbar entry: it goes with the main window.
  for (auto& v : state().views)
    if (v->window) {
      GtkWidget* w = v->window;
      // Cleared before the destroy call, which runs on_window_destroy at once. That handler then
      // sees a window that was not live and does not start the shutdown again.
      v->window = nullptr;
      gtk_widget_destroy(w);
    }
  gtk_main_quit();
}

// Runs for each destroyed window, whether closed by the user, by the page or by end_program().
// Closing "main" ends the program; so does closing the last window when there is no main one left.
void on_window_destroy(GtkWidget*, gpointer data) {
  auto* v = static_cast<View*>(data);
  {
    std::lock_guard lock(g_labels_mu);
    // Removed first, so other threads stop getting a reference to this window before the rest of
    // the teardown.
    g_live_labels.erase(v->label);
  }
  v->listeners.clear();
  bool was_live = v->window != nullptr;
  v->window = nullptr;
  if (was_live && v->label == "main") end_program();
  bool any = false;
  for (auto& other : state().views) any = any || other->window;
  // After end_program() no window is left either, but the flag is already set, so the hooks do not
  // run a second time.
  if (!any && !g_loop_ended.exchange(true)) {
    platform::run_exit_hooks();
    gtk_main_quit();
  }
}

// Follows the page's own window.close(). The widget is destroyed but its View stays in the vector,
// so looping over it here is sound.
void on_view_close(WebKitWebView* web_view, gpointer) {
  for (auto& v : state().views)
    if (v->view == web_view && v->window) gtk_widget_destroy(v->window);
}

WebKitWebView* make_view(View& v) {
  // The reference from this call is kept, so the address stays taken and view_of_ucm() can compare
  // it for as long as the View exists.
  v.ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(v.ucm, kMessageHandler, nullptr);
  g_signal_connect(v.ucm, "script-message-with-reply-received::qrv", G_CALLBACK(on_script_message), nullptr);
  if (state().automation) {
    webkit_user_content_manager_register_script_message_handler_with_reply(v.ucm, "qrvping", nullptr);
    g_signal_connect(v.ucm, "script-message-with-reply-received::qrvping", G_CALLBACK(on_ping_message), nullptr);
  }
  // Installed before the web view exists, so the first page it loads already has the bridge.
  // Plugin scripts are added after it.
  add_user_script(v.ucm, ipc_script(v.label, state().automation));
  for (auto& p : state().plugins)
    if (!p.page_script.empty()) add_user_script(v.ucm, p.page_script);

  // The replay hot key plays audio without a click in the page, so media may start on its own.
  WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  // The context, content manager, policies and automation flag can only be given at construction,
  // hence g_object_new and no setters.
  auto* web_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", state().web_context,
                                                "user-content-manager", v.ucm, "website-policies", policies,
                                                "is-controlled-by-automation", state().automation ? TRUE : FALSE,
                                                nullptr));
  g_object_unref(policies);
  WebKitSettings* settings = webkit_web_view_get_settings(web_view);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (const char* c = std::getenv("QUORVILANTH_CONSOLE"); c && std::string(c) == "1")
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  g_signal_connect(web_view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(web_view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(web_view, "close", G_CALLBACK(on_view_close), nullptr);
  return web_view;
}

// Builds one window from its configuration, loads its page and records it in State::views and in
// the live labels. Must run on the main thread after the web context and commands are set up.
void make_window(const config::WindowConfig& wc) {
  auto v = std::make_unique<View>();
  v->label = wc.label;
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(win);
  gtk_window_set_title(w, wc.title.c_str());
  gtk_window_set_default_size(w, wc.width, wc.height);
  GdkGeometry geom{};
  geom.min_width = wc.min_width;
  geom.min_height = wc.min_height;
  gtk_window_set_geometry_hints(w, nullptr, &geom, GDK_HINT_MIN_SIZE);
  gtk_window_set_decorated(w, wc.decorations);
  gtk_window_set_resizable(w, wc.resizable);
  gtk_window_set_deletable(w, wc.closable);
  gtk_window_set_keep_above(w, wc.always_on_top);
  gtk_window_set_keep_below(w, wc.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(w, wc.skip_taskbar);
  gtk_window_set_skip_pager_hint(w, wc.skip_taskbar);
  gtk_window_set_focus_on_map(w, wc.focus);
  gtk_window_set_accept_focus(w, wc.focusable);
  if (wc.label == "overlay") gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_UTILITY);
  if (state().context.default_window_icon) {
    // Reads 16 by 16 RGBA pixels with 8 bits a channel: 16 * 4 gives the 64 byte row stride, 1024
    // bytes in all. The pixels are not copied and no free function is given, so the buffer must
    // outlive the icon.
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(state().context.default_window_icon, GDK_COLORSPACE_RGB, TRUE,
                                               8, 16, 16, 64, nullptr, nullptr);
    gtk_window_set_icon(w, icon);
    g_object_unref(icon);
  }
  // The visual has to be chosen before the window is realized. Without an RGBA visual on the
  // screen the window keeps its default one.
  if (wc.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(win);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(win, visual);
    gtk_widget_set_app_paintable(win, TRUE);
  }
  v->window = win;
  v->view = make_view(*v);
  if (wc.transparent) {
    // The page paints its own background over the window, so it needs a transparent colour as
    // well.
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(v->view, &clear);
  }
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(v->view));
  // The raw pointer stays good after v is moved into the vector below, because moving a unique_ptr
  // does not move the View.
  g_signal_connect(win, "destroy", G_CALLBACK(on_window_destroy), v.get());
  gtk_widget_show(GTK_WIDGET(v->view));
  if (wc.maximized) gtk_window_maximize(w);
  if (wc.fullscreen) gtk_window_fullscreen(w);
  if (wc.visible) gtk_widget_show(win);
  else gtk_widget_realize(win);  // the page loads and runs while the window stays hidden
  std::string uri = std::string(kAppOrigin) + "/" + wc.url;
  webkit_web_view_load_uri(v->view, uri.c_str());
  {
    std::lock_guard lock(g_labels_mu);
    g_live_labels.insert(wc.label);
  }
  // Script messages are delivered by the main loop, so the view is in the list before the first
  // one can be looked up.
  state().views.push_back(std::move(v));
}

// --- automation -------------------------------------------------------------------------------

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer) {
  // Gives the automation session the existing main window and not a new one, or null once that
  // window is gone.
  View* v = find_view("main");
  return v ? v->view : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "quorvilanth");
  webkit_application_info_set_version(info, 0, 1, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), nullptr);
}

void prepare_media_environment() {
  // WebKit's media player only reads http(s) and blob URLs itself; our GStreamer source element
  // serves localvideo. Both variables must be set before the web process is spawned.
  std::string plugin_dir;
  if (auto exe = platform::current_exe()) plugin_dir = (exe->parent_path() / "gst-plugins").string();
  if (!plugin_dir.empty() && std::filesystem::is_directory(plugin_dir)) {
    const char* old = std::getenv("GST_PLUGIN_PATH");
    // Puts our directory ahead of an existing value: "/usr/lib/gst" becomes "<exe
    // dir>/gst-plugins:/usr/lib/gst". An unset or empty variable adds no colon, which would leave
    // an empty path element.
    std::string value = plugin_dir + (old && *old ? std::string(":") + old : "");
    setenv("GST_PLUGIN_PATH", value.c_str(), 1);
  }
  setenv("WEBKIT_GST_ALLOWED_URI_PROTOCOLS", "localvideo", 1);
}

}  // namespace

// --- Builder ----------------------------------------------------------------------------------

Builder::Builder() { g_main_thread = std::this_thread::get_id(); }

// Has to be called before build(), which registers the schemes and takes the address of each
// stored entry.
Builder& Builder::register_uri_scheme(std::string scheme, SchemeHandler handler) {
  state().schemes.push_back({std::move(scheme), std::move(handler)});
  return *this;
}

Builder& Builder::plugin(Plugin p) {
  state().plugins.push_back(std::move(p));
  return *this;
}

// There is one handler for all commands without the "plugin:" prefix; a second call replaces the
// first.
Builder& Builder::invoke_handler(CommandHandler handler) {
  state().command_handler = std::move(handler);
  return *this;
}

// The order matters: environment before any web process, GTK before its widgets, schemes and
// commands before the windows whose pages use them, plugin setup last. It fails only when GTK
// cannot open a display.
VoidResult Builder::build(config::ApplicationContext context) {
  // The thread that calls build() counts as the main one from here on, even if the Builder was
  // constructed elsewhere. It must also call run().
  g_main_thread = std::this_thread::get_id();
  State& s = state();
  s.context = std::move(context);
  const char* automation = std::getenv("QUORVILANTH_AUTOMATION");
  s.automation = automation && std::string(automation) == "1";

  prepare_media_environment();
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return fail(std::string("cannot open display ") + (display && *display ? display : "(DISPLAY is not set)"));
  }

  auto data_dir = platform::app_data_dir();
  // Without a data directory the profile goes under the temporary directory. The cache is a
  // sibling, so "webkit" is paired with "webkit-cache".
  std::string base = data_dir ? (*data_dir / "webkit").string() : (platform::temp_dir() / "quorvilanth-webkit").string();
  std::string cache = base + "-cache";
  WebKitWebsiteDataManager* data_manager =
      webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(),
                                      nullptr);
  s.web_context = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);
  webkit_web_context_set_cache_model(s.web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(s.web_context);
  webkit_web_context_register_uri_scheme(s.web_context, kAppScheme, on_app_scheme, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
  for (auto& entry : s.schemes) {
    // The entry's address is the callback data that on_custom_scheme() casts back.
    webkit_web_context_register_uri_scheme(s.web_context, entry.scheme.c_str(), on_custom_scheme, &entry, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, entry.scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, entry.scheme.c_str());
  }
  if (s.automation) {
    webkit_web_context_set_automation_allowed(s.web_context, TRUE);
    g_signal_connect(s.web_context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  }

  register_core_commands();
  // Area "window" and name "is_visible" would give "plugin:window|is_visible", the form dispatch()
  // looks up. On equal keys the plugin added last wins.
  for (auto& p : s.plugins)
    for (auto& [name, handler] : p.commands) s.plugin_commands["plugin:" + p.area + "|" + name] = handler;

  for (const auto& wc : s.context.config.windows)
    if (wc.create) make_window(wc);
  // Runs after the windows exist, so a plugin's setup can already find them by label.
  for (auto& p : s.plugins)
    if (p.setup) p.setup();
  return {};
}

void Builder::run() {
  g_loop_running = true;
  // The windows may already have been closed during build(). The quit call made then had no loop
  // to stop, so entering gtk_main() now would never return.
  if (!g_loop_ended) gtk_main();
  g_loop_running = false;
  // Makes later window requests fail even if the loop was stopped by something other than a
  // closing window.
  g_loop_ended = true;
}

// --- windows ------------------------------------------------------------------------------------

std::optional<WindowRef> get_window(const std::string& label) {
  // The result is just a label and holds no window. It can go stale at once, so each later request
  // looks the window up again.
  std::lock_guard lock(g_labels_mu);
  if (!g_live_labels.count(label)) return std::nullopt;
  return WindowRef{label};
}

std::vector<std::string> window_labels() {
  std::lock_guard lock(g_labels_mu);
  return {g_live_labels.begin(), g_live_labels.end()};
}

namespace {

// Success means the request was handed to the main thread, not that it took effect. If the window
// is gone when the closure runs, nothing happens.
VoidResult queue_window_request(const std::string& label, std::function<void(View&)> fn) {
  if (g_loop_ended) return fail("the event loop is no longer running");
  post_main([label, fn = std::move(fn)] {
    if (View* v = find_view(label)) fn(*v);
  });
  return {};
}

}  // namespace

VoidResult set_position(const WindowRef& w, int32_t x, int32_t y) {
  return queue_window_request(w.label, [x, y](View& v) {
    // GTK positions are logical; the scale factor is the same on every X11 monitor.
    int scale = std::max(1, gtk_widget_get_scale_factor(v.window));
    // Converts device pixels to GTK's logical ones. Rounding down keeps positions left of or above
    // the origin consistent: -3 at scale 2 is -1.5 and becomes -2, where a plain integer division
    // would give -1.
    gtk_window_move(GTK_WINDOW(v.window), static_cast<int>(std::floor(static_cast<double>(x) / scale)),
                    static_cast<int>(std::floor(static_cast<double>(y) / scale)));
  });
}

VoidResult show(const WindowRef& w) {
  return queue_window_request(w.label, [](View& v) { gtk_widget_show(v.window); });
}

// The widget is kept, so the label stays live and show() can bring the same page back.
VoidResult hide(const WindowRef& w) {
  return queue_window_request(w.label, [](View& v) { gtk_widget_hide(v.window); });
}

// Reads the views directly, so it belongs on the main thread. A missing window counts as not
// visible.
bool is_visible(const std::string& label) {
  View* v = find_view(label);
  return v && gtk_widget_get_visible(v->window);
}

// --- events ---------------------------------------------------------------------------------------

void emit(const std::string& event, const json& payload) {
  // Serialised once on the calling thread, so the caller's payload need not outlive this call and
  // all windows share one text.
  std::string payload_text = dump_json(payload);
  auto deliver = [event, payload_text] {
    for (auto& v : state().views) {
      if (!v->window) continue;
      std::string script;
      for (auto& [id, l] : v->listeners) {
        if (l.event != event) continue;
        // For handler 3, event id 7, event "tick" and payload 5 this adds a call
        // dispatch(3,{event:"tick",id:7,payload:5}). The leading test skips a page that has no
        // bridge object.
        script += "window.__QRV_IPC__&&window.__QRV_IPC__.dispatch(" + std::to_string(l.handler) +
                  ",{event:" + dump_json(event) + ",id:" + std::to_string(id) + ",payload:" + payload_text + "});";
      }
      // All matching listeners of a window are called from one script, in the order they
      // registered; windows without a match run nothing.
      if (!script.empty())
        webkit_web_view_evaluate_javascript(v->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
    }
  };
  post_main(std::move(deliver));
}

// Like emit() but aimed at one callback in one window: the payload is passed as it is, without the
// event and id wrapper. It is dropped if the window has gone.
void call_page_callback(const std::string& label, uint64_t callback_id, const json& payload) {
  std::string script = "window.__QRV_IPC__&&window.__QRV_IPC__.dispatch(" + std::to_string(callback_id) + "," +
                       dump_json(payload) + ");";
  post_main([label, script] {
    if (View* v = find_view(label))
      webkit_web_view_evaluate_javascript(v->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

// For main-thread use. The pointer is borrowed and is valid only until the window is destroyed.
GtkWindow* native_window(const std::string& label) {
  View* v = find_view(label);
  return v ? GTK_WINDOW(v->window) : nullptr;
}

WebKitWebView* native_view(const std::string& label) {
  View* v = find_view(label);
  return v ? v->view : nullptr;
}

// --- monitors -------------------------------------------------------------------------------------

namespace {

Monitor to_monitor(GdkMonitor* m) {
  Monitor out;
  GdkRectangle g;
  gdk_monitor_get_geometry(m, &g);
  int scale = std::max(1, gdk_monitor_get_scale_factor(m));
  // GDK reports logical units; multiplying gives device pixels, the unit set_position() divides
  // again. A monitor at x 1280 with width 1280 and scale 2 is reported at 2560 with width 2560.
  out.x = g.x * scale;
  out.y = g.y * scale;
  out.width = static_cast<uint32_t>(g.width * scale);
  out.height = static_cast<uint32_t>(g.height * scale);
  out.scale_factor = scale;
  if (const char* model = gdk_monitor_get_model(m); model && *model) out.name = model;
  return out;
}

}  // namespace

Result<std::vector<Monitor>> available_monitors() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return fail("no display");
  std::vector<Monitor> out;
  int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i)
    if (GdkMonitor* m = gdk_display_get_monitor(display, i)) out.push_back(to_monitor(m));
  return out;
}

// A missing display and a desktop with no primary monitor both give an empty result, so the caller
// cannot tell them apart.
std::optional<Monitor> primary_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* m = gdk_display_get_primary_monitor(display);
  if (!m) return std::nullopt;
  return to_monitor(m);
}

// --- misc -----------------------------------------------------------------------------------------

void run_on_main(std::function<void()> fn) {
  // On the main thread fn has finished when this returns. From other threads it may still be
  // waiting, so the caller must not pass references to its own locals.
  if (on_main_thread()) fn(); else post_main(std::move(fn));
}

bool on_main_thread() { return std::this_thread::get_id() == g_main_thread; }

const config::CommandAuthority& authority() { return state().context.authority; }

void fs_scope_allow(const std::string& path) {
  std::error_code ec;
  // Resolves links and dots for the part of the path that exists, so a file not yet created can be
  // allowed too. This touches the disk and is done before taking the lock.
  auto canonical = std::filesystem::weakly_canonical(path, ec);
  std::lock_guard lock(g_scope_mu);
  g_fs_scope.insert(ec ? path : canonical.string());
}

// Normalises in the same way as fs_scope_allow(), so different spellings of one path match. The
// comparison is exact: allowing a directory does not allow the files inside it.
bool fs_scope_allows(const std::string& path) {
  std::error_code ec;
  auto canonical = std::filesystem::weakly_canonical(path, ec);
  std::lock_guard lock(g_scope_mu);
  return g_fs_scope.count(ec ? path : canonical.string()) > 0;
}

}  // namespace qrv::shell
