// Windows and their web views, made from the configuration; the window commands pages call and
// the window requests the back-end queues.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "platform/runtime.hpp"
#include "shell/internal.hpp"
#include "shell/main_thread.hpp"
#include "shell/native.hpp"

namespace qrv::shell {
namespace detail {
namespace {

// The window's web view goes with it (the window is its only owner), so the record forgets the
// view and its content manager too: nothing found through the record may reach them afterwards.
void set_dead(View& v) {
  std::lock_guard lock(state().views_mu);
  v.window = nullptr;
  v.view = nullptr;
  v.ucm = nullptr;
}

// The window a command names by "label", else the caller's own.
Result<std::string> target_label(const Invocation& inv) {
  auto label = args_of(inv).opt_text("label");
  if (!label) return fail(label.error());
  return label->value_or(inv.window_label);
}

// The live window a command acts on, or the reply it failed with.
View* target_view(Invocation& inv) {
  auto label = target_label(inv);
  if (!label) {
    inv.reply(fail(label.error()));
    return nullptr;
  }
  View* v = find_view(*label);
  if (!v) inv.reply(fail("window not found"));
  return v;
}

void window_get_all(Invocation inv) {
  json labels = json::array();
  for (auto& v : state().views)
    if (v->window) labels.push_back(v->label);
  inv.reply(labels);
}

void window_is_visible(Invocation inv) {
  auto label = target_label(inv);
  if (!label) return inv.reply(fail(label.error()));
  if (!find_view(*label)) return inv.reply(fail("window not found: " + clip_text(*label)));
  inv.reply(json(is_visible(*label)));
}

// The pointer's position on the screen and the lowest mouse button held (0: none).
//
// A move or resize that reaches the window manager after the release would follow the pointer
// with no button left to end it, so neither starts once the button is up.
int pointer_state(GtkWidget* w, int* x, int* y) {
  GdkDisplay* display = gtk_widget_get_display(w);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  *x = *y = 0;
  if (!pointer) return 0;
  gdk_device_get_position(pointer, nullptr, x, y);
  GdkModifierType mask = GdkModifierType(0);
  GdkWindow* root = gdk_screen_get_root_window(gtk_widget_get_screen(w));
  gdk_window_get_device_position(root, pointer, nullptr, nullptr, &mask);
  if (mask & GDK_BUTTON1_MASK) return 1;
  if (mask & GDK_BUTTON2_MASK) return 2;
  if (mask & GDK_BUTTON3_MASK) return 3;
  return 0;
}

void window_start_dragging(Invocation inv) {
  View* v = target_view(inv);
  if (!v) return;
  int x, y;
  if (pointer_state(v->window, &x, &y) == 1)
    gtk_window_begin_move_drag(GTK_WINDOW(v->window), 1, x, y, GDK_CURRENT_TIME);
  inv.reply(json(nullptr));
}

void window_toggle_maximize(Invocation inv) {
  View* v = target_view(inv);
  if (!v) return;
  GtkWindow* w = GTK_WINDOW(v->window);
  if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w); else gtk_window_maximize(w);
  inv.reply(json(nullptr));
}

void window_start_resize_dragging(Invocation inv) {
  View* v = target_view(inv);
  if (!v) return;
  static const std::pair<const char*, GdkWindowEdge> edges[] = {
      {"NorthWest", GDK_WINDOW_EDGE_NORTH_WEST}, {"North", GDK_WINDOW_EDGE_NORTH},
      {"NorthEast", GDK_WINDOW_EDGE_NORTH_EAST}, {"West", GDK_WINDOW_EDGE_WEST},
      {"East", GDK_WINDOW_EDGE_EAST},            {"SouthWest", GDK_WINDOW_EDGE_SOUTH_WEST},
      {"South", GDK_WINDOW_EDGE_SOUTH},          {"SouthEast", GDK_WINDOW_EDGE_SOUTH_EAST},
  };
  auto dir = args_of(inv).text("value");
  if (!dir) return inv.reply(fail(dir.error()));
  for (auto& [name, edge] : edges)
    if (*dir == name) {
      int x, y;
      if (int button = pointer_state(v->window, &x, &y))
        gtk_window_begin_resize_drag(GTK_WINDOW(v->window), edge, button, x, y, GDK_CURRENT_TIME);
      return inv.reply(json(nullptr));
    }
  inv.reply(fail("unknown resize direction: " + clip_text(*dir)));
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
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

// Without a GPU, WebKit composites through Mesa's software rasterizer, whose first frame (its
// shaders compiled on the processor) held the main page's first paint back 0.3-0.4 s; painted
// without compositing, the same page shows at once there. So there the views start without it.
// Two things need it all the same: a transparent window, which otherwise keeps the old pixels
// wherever its page shrinks (a replaced line leaves the end of the longer one, a toast never
// goes), and a video in element full screen, which otherwise shows black behind the controls.
// Every view composites for good from when the opaque window's page has loaded (so its start
// costs that page's first paint nothing); a transparent window also from when it is first shown,
// and any view from when something of its page goes to full screen, should either come first.
// The opaque window does not wait for a full screen: a video that gets its first composited
// layer there while it stands paused shows no picture (nor the controls' backdrop) until it plays
// on, since the player hands the compositor a frame only when it decodes one.
// With a GPU, compositing stays on; so it does under WebDriver, which never completes a
// screenshot of a page holding a media element without it.
bool starts_without_compositing() { return !state().gpu && !state().automation; }

void composite_from_now_on(View& v) {
  if (v.composited || !starts_without_compositing()) return;
  v.composited = true;
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(v.view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
}

void on_transparent_window_map(GtkWidget*, gpointer data) { composite_from_now_on(*static_cast<View*>(data)); }

// It is not switched off again on leaving full screen: going back to painting without it, the
// page's web process crashed now and then (once in twenty runs of a test that leaves full
// screen while a video plays).
gboolean on_enter_fullscreen(WebKitWebView* web_view, gpointer) {
  if (View* v = view_of_web_view(web_view)) composite_from_now_on(*v);
  return FALSE;  // the window goes to full screen as usual
}

void on_load_changed(WebKitWebView* web_view, WebKitLoadEvent event, gpointer) {
  View* v = view_of_web_view(web_view);
  if (!v) return;
  // A new document has none of the old page's listeners.
  if (event == WEBKIT_LOAD_COMMITTED) v->listeners.clear();
  if (event == WEBKIT_LOAD_FINISHED && !v->config->transparent)
    for (auto& other : state().views)
      if (other->window) composite_from_now_on(*other);
}

std::string page_uri(const View& v) { return std::string(kAppOrigin) + "/" + v.config->url; }

const char* termination_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "ran out of its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "was ended";
  }
  return "ended";
}

// The window and its view outlive their web process; without a new load the page would stay
// blank (and deaf to the bridge) for the rest of the run. Each load waits for a fresh process to
// start and run the page; a page whose process dies again at once, a few times within a minute,
// is left as it is instead of being loaded for ever.
void on_web_process_terminated(WebKitWebView* web_view, WebKitWebProcessTerminationReason reason, gpointer) {
  View* v = view_of_web_view(web_view);
  if (!v || !v->window) return;
  v->web_process_gone = true;
  if (platform::program_ending()) return;
  // Events for the old page's listeners would go to a document that no longer exists.
  v->listeners.clear();
  if (!v->reloads.take(ReloadBudget::Clock::now())) {
    g_printerr("[shell] the web process of window %s %s; its page was loaded again %zu times within a minute "
               "and is not loaded again\n",
               v->label.c_str(), termination_text(reason), v->reloads.most());
    return;
  }
  g_printerr("[shell] the web process of window %s %s; loading its page again\n", v->label.c_str(),
             termination_text(reason));
  v->web_process_gone = false;
  webkit_web_view_load_uri(web_view, page_uri(*v).c_str());
}

// What a page says while the program takes it down (its worker stopped, a load cut short) is
// the end's noise, not the program's; written by its web process after the exit's summary, it
// would stand as the program's last word. The setting is only a message to the web process,
// taken between the page's tasks, so the end waits for each page to answer a script sent after
// it: one web process takes its messages in order, so the answer means the setting holds there
// and all the page wrote before it is already out. A hung or dead web process answers late or
// with an error; the wait is bounded either way. A live page beside other work has been seen to
// answer over four seconds late (its process and ours both waiting for a processor), so the
// bound leaves it that long; it only keeps a hung page from holding the end for good.
constexpr guint kConsoleSilenceWaitMs = 5000;
int g_unconfirmed_silences = 0;  // main thread only

void on_silence_confirmed(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error))
    g_object_unref(value);
  g_clear_error(&error);
  --g_unconfirmed_silences;
}

gboolean on_silence_wait_over(gpointer over) {
  *static_cast<bool*>(over) = true;
  return G_SOURCE_REMOVE;
}

// Every live page, as the end begins (once: after begin_program_end); the one whose window is
// going is still live here.
void silence_page_consoles() {
  int asked = 0;
  for (auto& v : state().views) {
    if (!v->window) continue;
    webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(v->view), FALSE);
    // A page whose process is dead writes nothing, and a script would start a process for it.
    if (v->web_process_gone) continue;
    ++g_unconfirmed_silences;
    webkit_web_view_evaluate_javascript(v->view, "0", -1, nullptr, nullptr, nullptr, on_silence_confirmed, nullptr);
    ++asked;
  }
  // The loop turns below only for the answers: what was posted to the main thread would have
  // waited for a loop that has quit, and stays unrun.
  hold_main_loop_work();
  bool over = false;
  guint timer = g_timeout_add(kConsoleSilenceWaitMs, on_silence_wait_over, &over);
  while (g_unconfirmed_silences > 0 && !over) g_main_context_iteration(nullptr, TRUE);
  if (!over) g_source_remove(timer);
  else
    g_printerr("[shell] %d of the pages (%d asked) did not answer within %u ms; what they write from now on "
               "may follow the exit's report\n",
               g_unconfirmed_silences, asked, kConsoleSilenceWaitMs);
}

// The end once begun, after the pages were silenced: the exit hooks, then the other windows
// (frameless, without a taskbar entry) go with the one that ended the program.
void finish_program_end() {
  platform::run_exit_hooks();
  for (auto& v : state().views)
    if (GtkWidget* w = v->window) {
      set_dead(*v);
      gtk_widget_destroy(w);
    }
  gtk_main_quit();
}

void end_program() {
  if (!platform::begin_program_end()) return;
  silence_page_consoles();
  finish_program_end();
}

void on_window_destroy(GtkWidget*, gpointer data) {
  auto* v = static_cast<View*>(data);
  v->listeners.clear();
  bool was_live = v->window != nullptr;
  bool others = false;
  for (auto& other : state().views) others = others || (other.get() != v && other->window);
  bool ends = was_live && (v->config->closing_ends_program || !others) && platform::begin_program_end();
  // This page is silenced with the others while its view is still here: the record forgets the
  // view below, and the rest of the end passes it by.
  if (ends) silence_page_consoles();
  set_dead(*v);
  if (ends) finish_program_end();
}

void on_view_close(WebKitWebView* web_view, gpointer) {
  if (View* v = view_of_web_view(web_view); v && v->window) gtk_widget_destroy(v->window);
}

void add_user_script(WebKitUserContentManager* ucm, const std::string& source) {
  WebKitUserScript* s = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                               nullptr);
  webkit_user_content_manager_add_script(ucm, s);
  webkit_user_script_unref(s);
}

WebKitWebView* make_view(View& v) {
  v.ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(v.ucm, kMessageHandler, nullptr);
  g_signal_connect(v.ucm, "script-message-with-reply-received::qrv", G_CALLBACK(on_script_message), nullptr);
  if (state().automation) add_automation_handlers(v.ucm);
  for (const auto& script : page_scripts(v.label, state().automation)) add_user_script(v.ucm, script);
  for (auto& p : state().plugins)
    if (!p.page_script.empty()) add_user_script(v.ucm, p.page_script);

  // The replay hot key plays audio without a click in the page, so media may start on its own.
  WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  auto* web_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", state().web_context,
                                                "user-content-manager", v.ucm, "website-policies", policies,
                                                "is-controlled-by-automation", state().automation ? TRUE : FALSE,
                                                nullptr));
  g_object_unref(policies);
  WebKitSettings* settings = webkit_web_view_get_settings(web_view);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (starts_without_compositing())
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (const char* c = std::getenv("QUORVILANTH_CONSOLE"); c && std::string(c) == "1")
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  g_signal_connect(web_view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(web_view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(web_view, "close", G_CALLBACK(on_view_close), nullptr);
  g_signal_connect(web_view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  g_signal_connect(web_view, "enter-fullscreen", G_CALLBACK(on_enter_fullscreen), nullptr);
  return web_view;
}

}  // namespace

View* find_view(const std::string& label) {
  for (auto& v : state().views)
    if (v->label == label && v->window) return v.get();
  return nullptr;
}

View* view_of_ucm(WebKitUserContentManager* ucm) {
  for (auto& v : state().views)
    if (v->ucm == ucm) return v.get();
  return nullptr;
}

View* view_of_web_view(WebKitWebView* web_view) {
  for (auto& v : state().views)
    if (v->view == web_view) return v.get();
  return nullptr;
}

void make_window(const config::WindowConfig& wc) {
  auto v = std::make_unique<View>();
  v->config = &wc;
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
  if (wc.utility_type_hint) gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_UTILITY);
  if (state().context.default_window_icon) {
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(state().context.default_window_icon, GDK_COLORSPACE_RGB, TRUE,
                                               8, 16, 16, 64, nullptr, nullptr);
    gtk_window_set_icon(w, icon);
    g_object_unref(icon);
  }
  if (wc.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(win);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(win, visual);
    gtk_widget_set_app_paintable(win, TRUE);
  }
  v->view = make_view(*v);
  if (wc.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(v->view, &clear);
  }
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(v->view));
  g_signal_connect(win, "destroy", G_CALLBACK(on_window_destroy), v.get());
  if (wc.transparent) g_signal_connect(win, "map", G_CALLBACK(on_transparent_window_map), v.get());
  gtk_widget_show(GTK_WIDGET(v->view));
  if (wc.maximized) gtk_window_maximize(w);
  if (wc.fullscreen) gtk_window_fullscreen(w);
  // Live from here: the page's first messages may arrive while the window is being shown.
  View* record = v.get();
  {
    std::lock_guard lock(state().views_mu);
    v->window = win;
    state().views.push_back(std::move(v));
  }
  if (wc.visible) gtk_widget_show(win);
  else gtk_widget_realize(win);  // the page loads and runs while the window stays hidden
  webkit_web_view_load_uri(record->view, page_uri(*record).c_str());
}

void register_window_commands() {
  auto& cmds = state().plugin_commands;
  cmds["plugin:window|get_all_windows"] = window_get_all;
  cmds["plugin:window|is_visible"] = window_is_visible;
  cmds["plugin:window|start_dragging"] = window_start_dragging;
  cmds["plugin:window|internal_toggle_maximize"] = window_toggle_maximize;
  cmds["plugin:window|start_resize_dragging"] = window_start_resize_dragging;
}

void end_program_now() { end_program(); }

}  // namespace detail

using namespace detail;

std::optional<WindowRef> get_window(const std::string& label) {
  std::lock_guard lock(state().views_mu);
  for (auto& v : state().views)
    if (v->label == label && v->window) return WindowRef{label};
  return std::nullopt;
}

std::vector<std::string> window_labels() {
  std::lock_guard lock(state().views_mu);
  std::vector<std::string> out;
  for (auto& v : state().views)
    if (v->window) out.push_back(v->label);
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

VoidResult queue_window_request(const std::string& label, std::function<void(View&)> fn) {
  if (platform::program_ending() || main_loop_ended()) return fail("the event loop is no longer running");
  bool queued = post_to_main([label, fn = std::move(fn)] {
    if (View* v = find_view(label)) fn(*v);
  });
  if (!queued) return fail("the event loop is no longer running");
  return {};
}

}  // namespace

VoidResult set_position(const WindowRef& w, int32_t x, int32_t y) {
  return queue_window_request(w.label, [x, y](View& v) {
    // GTK positions are logical; the scale factor is the same on every X11 monitor.
    int scale = std::max(1, gtk_widget_get_scale_factor(v.window));
    gtk_window_move(GTK_WINDOW(v.window), static_cast<int>(std::floor(static_cast<double>(x) / scale)),
                    static_cast<int>(std::floor(static_cast<double>(y) / scale)));
  });
}

VoidResult show(const WindowRef& w) {
  return queue_window_request(w.label, [](View& v) { gtk_widget_show(v.window); });
}

VoidResult hide(const WindowRef& w) {
  return queue_window_request(w.label, [](View& v) { gtk_widget_hide(v.window); });
}

bool is_visible(const std::string& label) {
  View* v = find_view(label);
  return v && gtk_widget_get_visible(v->window);
}

GtkWindow* native_window(const std::string& label) {
  View* v = find_view(label);
  return v ? GTK_WINDOW(v->window) : nullptr;
}

WebKitWebView* native_view(const std::string& label) {
  View* v = find_view(label);
  return v ? v->view : nullptr;
}

std::vector<std::string> drag_drop_windows() {
  std::vector<std::string> labels;
  for (auto& v : state().views)
    if (v->window && v->config->drag_drop_enabled) labels.push_back(v->label);
  return labels;
}

GtkWindow* dialog_parent(const std::string& caller_label) {
  if (GtkWindow* w = native_window(caller_label)) return w;
  for (auto& v : state().views)
    if (v->window && v->config->parent_of_dialogs) return GTK_WINDOW(v->window);
  return nullptr;
}

}  // namespace qrv::shell
