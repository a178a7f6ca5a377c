// The page scripts (the plugins' and the shell's drag regions) and the file drop, in a real
// WebKit web view under Xvfb.
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "plugins/plugins.hpp"

namespace qrv::plugins {
namespace {

using namespace qrv::test;
using json = shell::json;
namespace fs = std::filesystem;

// A bridge primitive of our own in the page: it records what the scripts post and answers as
// the plugins do.
constexpr const char* kFakeIpc = R"JS(
window.__posted = [];
window.__QRV_IPC__ = {
  label: "main", automation: false,
  post: function (cmd, args) {
    window.__posted.push({ cmd: cmd, args: args });
    var ok = null;
    if (/is_permission_granted$/.test(cmd)) ok = true;
    if (/request_permission$/.test(cmd)) ok = "granted";
    return Promise.resolve(JSON.stringify({ ok: ok }));
  },
  invoke: function (cmd, args) {
    return this.post(cmd, args).then(function (text) { return JSON.parse(text).ok; });
  },
  register: function () { return 1; }, unregister: function () {}
};
)JS";

// Document start puts the script in place before any script of the page itself, and the null lists
// mean that no address is included or excluded. Scripts run in the order they are added.
void add_script(WebKitUserContentManager* ucm, const std::string& source) {
  WebKitUserScript* s = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                               nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, s);
  // The manager holds its own reference, so ours can go.
  webkit_user_script_unref(s);
}

// Answers the drop target's request for data during a drag. d is the test's std::string with the
// file's URI, which must live as long as the drag source; GTK copies the list, which has to end
// with a null.
void offer_uri(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer d) {
  gchar* uris[] = {const_cast<gchar*>(static_cast<std::string*>(d)->c_str()), nullptr};
  gtk_selection_data_set_uris(data, uris);
}

class WebView : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_gtk();
    clear_records();
  }
  void open_page(const std::vector<std::string>& scripts, int x = 0, int y = 0) {
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    add_script(ucm, kFakeIpc);
    for (const auto& s : scripts) add_script(ucm, s);
    // The content manager can be set only while the view is being constructed, so it is passed as
    // a property here.
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, nullptr));
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Quorvilanth");
    gtk_window_move(GTK_WINDOW(window), x, y);
    gtk_window_set_default_size(GTK_WINDOW(window), 600, 400);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
    set_native_window("main", GTK_WINDOW(window), view);
    bool loaded = false;
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer d) {
                       if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(d) = true;
                     }),
                     &loaded);
    // The page comes from the string, so nothing has to listen at this address; it gives the page
    // its URL and https origin, and the drop test compares against it later.
    webkit_web_view_load_html(view, "<!doctype html><body style='margin:0;height:100vh'>page</body>",
                              "https://127.0.0.1:9/index.html");
    // A failed assertion in a helper ends the helper, not the test that called it.
    ASSERT_TRUE(pump_until([&] { return loaded; }, 30s)) << "the page did not load";
    // `loaded` lives on this stack frame, and a later load would write to it through the handler.
    g_signal_handlers_disconnect_by_data(view, &loaded);
  }
  void TearDown() override {
    if (window) gtk_widget_destroy(window);
    set_native_window("main", nullptr, nullptr);
  }
  // Runs a script in the page (promises awaited) and gives back its JSON text result.
  std::string js(const std::string& body) {
    struct Out {
      bool done = false;
      std::string text;
    } out;
    // The body becomes an async function, so it may use await and has to return its result.
    // "return true;" comes back as the text true, and an object comes back as JSON for
    // json::parse.
    std::string code = "return (async () => { " + body + " })().then(v => JSON.stringify(v));";
    // The callback runs on this thread while pump_until below turns the main loop, so `out` needs
    // no lock. It is passed as a pointer because a C callback cannot capture.
    webkit_web_view_call_async_javascript_function(
        view, code.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* o, GAsyncResult* res, gpointer d) {
          auto* out = static_cast<Out*>(d);
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(o), res, &err);
          if (v) {
            char* s = jsc_value_to_string(v);
            out->text = s;
            g_free(s);
            g_object_unref(v);
          } else {
            // A script error comes back as ordinary text; it then fails the caller's comparison,
            // or json::parse rejects it.
            out->text = std::string("error: ") + (err ? err->message : "?");
            g_clear_error(&err);
          }
          out->done = true;
        },
        &out);
    EXPECT_TRUE(pump_until([&] { return out.done; }, 20s));
    return out.text;
  }

  // The window owns the view as its child; both pointers are plain borrowed ones that need no
  // unref.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

TEST_F(WebView, OpenerTakesOnlyNewWindowWebAndMailLinks) {
  open_page({opener_plugin().page_script});
  // The page's own last listener notes whether the opener cancelled the click, then stops any
  // navigation itself.
  ASSERT_EQ(js("window.addEventListener('click', e => { window.__cancelled = e.defaultPrevented; "
               "e.preventDefault(); }); return true;"),
            "true");
  // `init` is JavaScript source pasted as it stands into the event's options, and `inner` is HTML
  // for the inside of the link, where empty means plain text.
  struct Case {
    std::string name, href, target, init, inner;
    bool cancel_first;
    bool opened;
  };
  // Taken together, a link opens on a plain left click with target _blank or with ctrl or shift
  // held, for http, https, mailto and tel. Meta or alt, another button, another scheme or an
  // earlier preventDefault leaves the click alone, even with _blank.
  const std::vector<Case> cases = {
      {"blank https", "https://127.0.0.1:9/a", "_blank", "{button:0}", "", false, true},
      {"same window", "https://127.0.0.1:9/a", "", "{button:0}", "", false, false},
      {"ctrl", "https://127.0.0.1:9/a", "", "{button:0, ctrlKey:true}", "", false, true},
      {"shift", "http://127.0.0.1:9/a", "", "{button:0, shiftKey:true}", "", false, true},
      {"meta", "https://127.0.0.1:9/a", "_blank", "{button:0, metaKey:true}", "", false, false},
      {"alt", "https://127.0.0.1:9/a", "_blank", "{button:0, altKey:true}", "", false, false},
      {"middle button", "https://127.0.0.1:9/a", "_blank", "{button:1}", "", false, false},
      {"mailto", "mailto:someone@example.invalid", "_blank", "{button:0}", "", false, true},
      {"tel", "tel:+81300000000", "_blank", "{button:0}", "", false, true},
      {"file", "file:///etc/passwd", "_blank", "{button:0}", "", false, false},
      {"javascript", "javascript:void(0)", "_blank", "{button:0}", "", false, false},
      {"cancelled before", "https://127.0.0.1:9/a", "_blank", "{button:0}", "", true, false},
      {"inner element", "https://127.0.0.1:9/b", "_blank", "{button:0}", "<span>x</span>", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // dump() turns each string into a quoted JavaScript literal. The click goes to the link's
    // inner element if it has one, so the opener has to find the link around it. Slicing __posted
    // from its length before the click leaves out what earlier cases posted.
    std::string r = js(
        "const a = document.createElement('a'); a.href = " + json(c.href).dump() +
        "; if (" + json(c.target).dump() + ") a.target = " + json(c.target).dump() +
        "; a.innerHTML = " + json(c.inner.empty() ? "link" : c.inner).dump() +
        "; document.body.appendChild(a);"
        "if (" + (c.cancel_first ? "true" : "false") + ") a.addEventListener('click', e => e.preventDefault());"
        "const before = window.__posted.length;"
        "const target = a.firstElementChild || a;"
        "target.dispatchEvent(new MouseEvent('click', Object.assign({bubbles:true, cancelable:true}, " +
        c.init + ")));"
        "a.remove();"
        "const p = window.__posted.slice(before);"
        "return {posted: p, cancelled: window.__cancelled};");
    auto v = json::parse(r);
    if (c.opened) {
      ASSERT_EQ(v["posted"].size(), 1u) << r;
      EXPECT_EQ(v["posted"][0]["cmd"], "plugin:opener|open_url");
      // Compares just the first four characters: "http" for both web schemes, "mail" or "tel:" for
      // the others.
      EXPECT_EQ(v["posted"][0]["args"]["url"].get<std::string>().rfind(c.href.substr(0, 4), 0), 0u) << r;
      // The opener must also cancel the click, or the view would follow the link as well. For
      // links left alone this is not checked, since "cancelled before" is cancelled by the link's
      // own listener.
      EXPECT_EQ(v["cancelled"], true);
    } else {
      EXPECT_TRUE(v["posted"].empty()) << r;
    }
  }
}

TEST_F(WebView, NotificationInterfaceMapsOntoThePlugin) {
  open_page({notification_plugin().page_script});
  // Undecided until the plugin answers is_permission_granted; then granted.
  std::string r = js(
      "for (let i = 0; i < 100 && Notification.permission !== 'granted'; i++)"
      "  await new Promise(res => setTimeout(res, 20));"
      "const asked = await Notification.requestPermission();"
      "new Notification('Quorvilanth', { body: 'Card added: 猫' });"
      "await new Promise(res => setTimeout(res, 50));"
      "return { permission: Notification.permission, asked, posted: window.__posted };");
  // The script looks at the permission up to 100 times, 20 ms apart, so about 2 seconds at most,
  // before it goes on.
  auto v = json::parse(r);
  EXPECT_EQ(v["permission"], "granted") << r;
  EXPECT_EQ(v["asked"], "granted");
  // The order matters: the first question is posted by the plugin's script without the test
  // asking, the second comes from requestPermission() and the third from the constructor.
  std::vector<std::string> cmds;
  for (const auto& p : v["posted"]) cmds.push_back(p["cmd"]);
  EXPECT_EQ(cmds, (std::vector<std::string>{"plugin:notification|is_permission_granted",
                                             "plugin:notification|request_permission",
                                             "plugin:notification|notify"}));
  // The page's (title, options) pair becomes one flat object, a shape the plugin's notify command
  // accepts.
  EXPECT_EQ(v["posted"][2]["args"], json({{"title", "Quorvilanth"}, {"body", "Card added: 猫"}}));
}

// Reads the script from the source tree, at QRV_SOURCE_DIR or else the current folder. A file that
// cannot be opened gives an empty string, which the caller checks for.
std::string drag_region_script() {
  const char* root = std::getenv("QRV_SOURCE_DIR");
  std::ifstream in(fs::path(root ? root : ".") / "src/shell/page_scripts/drag_region.js");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Presses made with synthetic mouse events, and the window commands the script asked for. A
// press only arms a move: the move starts after the pointer travels with the button held, or
// after the button is held past the double-click interval, so a double press reaches the page.
TEST_F(WebView, DragRegionsMoveOnlyFromTheMarkedElementItself) {
  std::string script = drag_region_script();
  // Without this check a missing script would go unnoticed in the many cases below that expect no
  // command at all.
  ASSERT_NE(script.find("data-qrv-drag-region"), std::string::npos) << "drag_region.js not found";
  open_page({script});
  ASSERT_EQ(js(R"JS(
    document.body.innerHTML = `
      <div id="bar" data-qrv-drag-region="true" style="height:40px">
        <button id="button">✕</button><span id="child">t</span></div>
      <button id="marked-button" data-qrv-drag-region="true">b</button>
      <a id="marked-link" href="#x" data-qrv-drag-region="true">l</a>
      <input id="marked-input" data-qrv-drag-region="true">
      <div id="off" data-qrv-drag-region="false">off</div>
      <div data-qrv-drag-region="false"><div id="inside-off" data-qrv-drag-region="true">in</div></div>
      <button><div id="inside-button" data-qrv-drag-region="true">in</div></button>`;
    return true;)JS"),
            "true");

  const std::string kMove = "plugin:window|start_dragging";
  const std::string kMaximize = "plugin:window|internal_toggle_maximize";
  // Steps: d<n> press (detail n), u release, m<px> move with the button held, f<px> move with
  // no button, w wait past the double-click interval, r<n> press of another button.
  const std::map<std::string, std::string> gestures = {
      {"press, move 5 px", "d1 m5"},
      {"press, move 2 px", "d1 m2"},
      {"click", "d1 u w"},
      {"double click", "d1 u d2 u w"},
      {"press and hold", "d1 w"},
      {"press, release, move", "d1 u f9"},
      {"right press, move", "r2 m9"},
  };
  struct Case {
    std::string target;
    std::map<std::string, std::vector<std::string>> expected;  // by gesture; absent: nothing
  };
  // Just the bar itself reacts. Its unmarked children do not, nor do marked controls such as a
  // button, link or input. "inside-off" and "inside-button" are marked true but sit inside a
  // region marked false and inside a button, and the ancestor wins.
  const std::vector<Case> cases = {
      {"bar",
       {{"press, move 5 px", {kMove}},
        {"double click", {kMaximize}},
        {"press and hold", {kMove}}}},
      {"button", {}},        {"child", {}},      {"marked-button", {}}, {"marked-link", {}},
      {"marked-input", {}},  {"off", {}},        {"inside-off", {}},    {"inside-button", {}},
  };
  // Nine targets with seven gestures each give 63 runs in the same page, so each run has to leave
  // the script's press state as it found it.
  for (const auto& c : cases) {
    for (const auto& [gesture, steps] : gestures) {
      SCOPED_TRACE(c.target + " / " + gesture);
      // Plays the steps one by one: "d1 m5" is a press at screenX 100 and then a move to 105 with
      // the button held. A wait lasts 650 ms, meant to outlast the double-click interval. The
      // extra mouseup at the end disarms a press that is still held, so it cannot reach into the
      // next gesture.
      std::string r = js(
          "const el = document.getElementById(" + json(c.target).dump() + ");"
          "const steps = " + json(steps).dump() + ".split(' ');"
          "const before = window.__posted.length;"
          "const fire = (type, init) => el.dispatchEvent(new MouseEvent(type, Object.assign("
          "  {bubbles: true, cancelable: true, screenX: 100, screenY: 100, clientX: 5, clientY: 5}, init)));"
          "for (const s of steps) {"
          "  const n = Number(s.slice(1));"
          "  if (s[0] === 'd') fire('mousedown', {button: 0, buttons: 1, detail: n});"
          "  if (s[0] === 'r') fire('mousedown', {button: n, buttons: 2, detail: 1});"
          "  if (s[0] === 'u') fire('mouseup', {button: 0, buttons: 0});"
          "  if (s[0] === 'm') fire('mousemove', {buttons: 1, screenX: 100 + n, screenY: 100});"
          "  if (s[0] === 'f') fire('mousemove', {buttons: 0, screenX: 100 + n, screenY: 100});"
          "  if (s[0] === 'w') await new Promise(res => setTimeout(res, 650));"
          "}"
          "fire('mouseup', {button: 0, buttons: 0});"
          "return window.__posted.slice(before).map(p => p.cmd);");
      // A gesture missing from `expected` stands for an empty list, so any command posted for it
      // is a failure.
      auto it = c.expected.find(gesture);
      json want = it == c.expected.end() ? json::array() : json(it->second);
      EXPECT_EQ(json::parse(r), want) << r;
    }
  }
}

// A real drag between X windows: a drag source of ours offering a file, dropped with the pointer
// driven by xdotool onto one of two web views ("main" and "overlay"). Only the view it was
// dropped on hears of it, and neither page navigates to the file.
TEST_F(WebView, DroppedFileBecomesDragEventsOfThatWindowOnlyAndThePagesStay) {
  // The space in the name is deliberate ground for the test: in the URI it is written %20, and the
  // events must carry the decoded path.
  fs::path file = temp_root() / "drop me.mp3";
  std::ofstream(file) << "ID3";
  // The source window covers x 0..200, and the three windows do not overlap, so the pointer's
  // place alone decides who gets the drop.
  open_page({}, 300, 0);  // main: x 300..900
  GtkWidget* other_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  auto* other = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_window_move(GTK_WINDOW(other_window), 920, 0);  // overlay: x 920..1270
  gtk_window_set_default_size(GTK_WINDOW(other_window), 350, 400);
  gtk_container_add(GTK_CONTAINER(other_window), GTK_WIDGET(other));
  gtk_widget_show_all(other_window);
  webkit_web_view_load_html(other, "<!doctype html><body>overlay</body>", "https://127.0.0.1:9/overlay.html");
  // Registered before setup(), so that both labels are in drag_drop_windows() when the plugin sets
  // itself up.
  set_native_window("overlay", GTK_WINDOW(other_window), other);
  auto plugin = drag_drop_plugin();
  plugin.setup();

  GtkWidget* source = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_move(GTK_WINDOW(source), 0, 0);
  gtk_window_set_default_size(GTK_WINDOW(source), 200, 200);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(source), box);
  // text/uri-list is the type in which desktop programs offer files, and copy is the single action
  // offered.
  GtkTargetEntry uri_target = {const_cast<char*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &uri_target, 1, GDK_ACTION_COPY);
  // offer_uri reads this string through the pointer given to g_signal_connect, so it has to
  // outlive the source window, which is destroyed further down in this function.
  std::string uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(offer_uri), &uri);
  gtk_widget_show_all(source);
  // Gives the windows time to be mapped and moved before the pointer is aimed at fixed screen
  // positions.
  pump_for(500ms);

  struct Case {
    std::string target, bystander;
    int x;  // where the pointer ends over the target, in screen pixels
  };
  // Both drops land inside their window: 500 is 200 px into main, which starts at 300, and 1100 is
  // 180 px into overlay, which starts at 920.
  const std::vector<Case> cases = {{"main", "overlay", 500}, {"overlay", "main", 1100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Drops the events of the previous drag but keeps both windows registered.
    clear_records();
    // The pointer enters the target 50 px left of the end point, at 450 or 1050, so there is also
    // motion inside the target before the button is released.
    std::string near = std::to_string(c.x - 50), end = std::to_string(c.x);
    // The main loop has to turn while xdotool runs, because this process is both source and target
    // of the drag. The move from 100,100 to 110,110 stays on the source and gets GTK to begin the
    // drag; the pauses let each stage be handled before the pointer goes on.
    ASSERT_EQ(run_pumping({"xdotool", "mousemove", "100", "100", "sleep", "0.3", "mousedown", "1",
                           "mousemove", "110", "110", "sleep", "0.2", "mousemove", "150", "120",
                           "sleep", "0.2", "mousemove", near, "150", "sleep", "0.3", "mousemove",
                           end, "160", "sleep", "0.5", "mouseup", "1"}),
              0);
    // The result is not checked here: if no drop arrives, the checks on the names below fail and
    // say which window it was.
    pump_until([] {
      for (const auto& [e, p] : emitted_events())
        if (e == "drag-drop") return true;
      return false;
    }, 10s);
    // Leaves time for a late event, such as a leave or one sent to the wrong window, to be
    // recorded before the checks.
    pump_for(500ms);

    // Runs of the same name are folded into one, since the number of motion events varies. `enter`
    // and `drop` keep the last payload of their kind.
    std::vector<std::string> names;
    json enter, drop;
    for (const auto& [e, p] : emitted_events_to(c.target)) {
      if (names.empty() || names.back() != e) names.push_back(e);
      if (e == "drag-enter") enter = p;
      if (e == "drag-drop") drop = p;
    }
    // front() and back() on an empty vector are undefined, so the test stops here if nothing
    // arrived.
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "drag-enter");
    EXPECT_EQ(names.back(), "drag-drop");
    // GTK sends a widget drag-leave just before the drop as well; that one must not reach the page
    // as a drag that went away.
    EXPECT_EQ(std::count(names.begin(), names.end(), "drag-leave"), 0);
    EXPECT_EQ(enter["paths"], json::array({file.string()}));
    EXPECT_EQ(drop["paths"], json::array({file.string()}));
    EXPECT_TRUE(drop["position"]["x"].is_number());
    // The expected values are about 200 for main and 180 for overlay, each measured from the
    // view's left edge.
    EXPECT_GT(drop["position"]["x"].get<int>(), 100);  // in the view's own pixels
    // Events sent to every window count for the bystander too, so a broadcast would fail here as
    // well as a wrong label.
    EXPECT_TRUE(emitted_events_to(c.bystander).empty()) << "the drag reached " << c.bystander;
  }
  gtk_widget_destroy(source);
  // WebKit never saw the drops, so each page is still the application's page.
  EXPECT_STREQ(webkit_web_view_get_uri(view), "https://127.0.0.1:9/index.html");
  EXPECT_STREQ(webkit_web_view_get_uri(other), "https://127.0.0.1:9/overlay.html");
  gtk_widget_destroy(other_window);
  set_native_window("overlay", nullptr, nullptr);
}

}  // namespace
}  // namespace qrv::plugins
