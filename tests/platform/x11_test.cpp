// The X11 layer against a real X server of the test's own, with and without a window manager,
// and test windows made by another process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <thread>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "platform/x11.hpp"
#include "support/test_env.hpp"
#include "support/x_server_environment.hpp"

#include <X11/Xatom.h>  // last: their macros (None, Bool) clash with the headers above
#include <X11/Xlib.h>

namespace qrv::platform::x11 {
namespace {

using namespace qrv::test;

constexpr WindowId kBogus = 0x1fffffff;

[[maybe_unused]] auto* g_env = ::testing::AddGlobalTestEnvironment(new PrivateXServer);

struct SharedServer {
  bool gtk = false;  // GTK has been started on the server
};
SharedServer& shared() {
  static SharedServer* s = new SharedServer;
  return *s;
}

// A window of the fixture program, ended by pid.
class TestWindow {
 public:
  static std::unique_ptr<TestWindow> start(const std::vector<std::string>& options) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return nullptr;
    std::vector<std::string> argv = {QRV_X11_WINDOW_FIXTURE};
    argv.insert(argv.end(), options.begin(), options.end());
    auto w = std::unique_ptr<TestWindow>(new TestWindow);
    w->process = Child::spawn(argv, {{in[0], 0}, {out[1], 1}});
    ::close(in[0]);
    ::close(out[1]);
    w->to_child = in[1];
    w->from_child = out[0];
    std::string line = read_line(w->from_child, 20s);
    if (line.rfind("0x", 0) != 0) return nullptr;
    w->id = std::stoul(line, nullptr, 16);
    return w;
  }
  ~TestWindow() {
    ::close(to_child);
    ::close(from_child);
  }
  bool destroy() {
    if (::write(to_child, "destroy\n", 8) != 8) return false;
    return read_line(from_child, 20s) == "destroyed";
  }
  WindowId id = 0;
  Child process;

 private:
  TestWindow() = default;
  int to_child = -1;
  int from_child = -1;
};

Connection open_connection() {
  auto c = Connection::open();
  EXPECT_TRUE(c) << c.error();
  return std::move(*c);
}

bool listed(Connection& c, WindowId id) {
  auto list = c.top_level_windows();
  return list && std::find(list->begin(), list->end(), id) != list->end();
}

// The absolute position xwininfo gives: an independent reading of where the window is.
std::pair<int, int> xwininfo_position(WindowId id) {
  char command[128];
  std::snprintf(command, sizeof command, "xwininfo -id 0x%lx", id);
  FILE* p = ::popen(command, "r");
  std::pair<int, int> at{-1, -1};
  if (!p) return at;
  char line[256];
  while (std::fgets(line, sizeof line, p)) {
    std::sscanf(line, " Absolute upper-left X: %d", &at.first);
    std::sscanf(line, " Absolute upper-left Y: %d", &at.second);
  }
  ::pclose(p);
  return at;
}

// Parameter: whether openbox manages the screen.
class X11Windows : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      wm = start_openbox(private_x_server()->display);
      ASSERT_TRUE(wm) << "openbox did not start";
    }
  }
  void TearDown() override { wm.reset(); }
  std::optional<Child> wm;
};

INSTANTIATE_TEST_SUITE_P(WindowManager, X11Windows, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "openbox" : "none"; });

TEST_P(X11Windows, TopLevelWindowsWithTitlesAndProcesses) {
  struct Case {
    std::vector<std::string> options;
    std::string title;
    std::string pid;  // "child": the fixture's own process, else the number given
  };
  const std::string japanese = "日本語のタイトル — ゲーム「テスト」";
  const std::vector<Case> cases = {
      {{"--net-name", japanese, "--wm-name", "fallback", "--pid", "self"}, japanese, "child"},
      // No _NET_WM_PID: only the X server's own record gives the process.
      {{"--net-name", "ascii only"}, "ascii only", "child"},
      // _NET_WM_PID comes first, even when it names another process.
      {{"--net-name", "given pid", "--pid", "4242"}, "given pid", "4242"},
      {{"--wm-name", "Café crème", "--wm-encoding", "string"}, "Café crème", "child"},
      {{"--wm-name", japanese, "--wm-encoding", "compound"}, japanese, "child"},
      {{"--wm-name", japanese, "--wm-encoding", "utf8", "--pid", "self"}, japanese, "child"},
      {{}, "", "child"},
  };
  std::vector<std::unique_ptr<TestWindow>> windows;
  for (const auto& c : cases) {
    windows.push_back(TestWindow::start(c.options));
    ASSERT_TRUE(windows.back()) << "the fixture did not start: " << c.title;
  }
  auto hidden = TestWindow::start({"--net-name", "never mapped", "--unmapped"});
  ASSERT_TRUE(hidden);

  Connection x = open_connection();
  ASSERT_TRUE(eventually([&] {
    return std::all_of(windows.begin(), windows.end(),
                       [&](const auto& w) { return listed(x, w->id); });
  }));
  EXPECT_FALSE(listed(x, hidden->id));
  EXPECT_EQ(x.viewable(hidden->id).value(), false);

  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].title);
    WindowId id = windows[i]->id;
    auto title = x.title(id);
    ASSERT_TRUE(title) << title.error();
    EXPECT_EQ(*title, cases[i].title);
    auto pid = x.pid(id);
    ASSERT_TRUE(pid) << pid.error();
    pid_t expected = cases[i].pid == "child" ? windows[i]->process.pid() : std::stoi(cases[i].pid);
    EXPECT_EQ(*pid, expected);
    EXPECT_EQ(x.viewable(id).value(), true);
  }
}

TEST_P(X11Windows, GeometryInRootCoordinates) {
  auto w = TestWindow::start({"--net-name", "placed", "--geometry", "210x130+37+53"});
  ASSERT_TRUE(w);
  Connection x = open_connection();
  ASSERT_TRUE(eventually([&] { return listed(x, w->id); }));
  auto g = x.geometry(w->id);
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ(g->width, 210u);
  EXPECT_EQ(g->height, 130u);
  if (!GetParam()) {
    EXPECT_EQ(*g, (Geometry{37, 53, 210, 130}));
  } else {
    // Inside a frame: the position is the frame's plus the decoration, not the parent-relative
    // one the window's own attributes give.
    auto [ax, ay] = xwininfo_position(w->id);
    EXPECT_EQ(g->x, ax);
    EXPECT_EQ(g->y, ay);
    EXPECT_GT(g->y, 53);
  }
  auto root = x.geometry(x.root());
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, (Geometry{0, 0, 1280, 1024}));
}

TEST_P(X11Windows, VanishedOrBogusWindowIsAnErrorAndTheConnectionGoesOn) {
  auto w = TestWindow::start({"--net-name", "short-lived", "--pid", "self"});
  auto other = TestWindow::start({"--net-name", "stays"});
  ASSERT_TRUE(w && other);
  Connection x = open_connection();
  ASSERT_TRUE(eventually([&] { return listed(x, w->id); }));
  // Destroyed between the listing and the reading.
  ASSERT_TRUE(w->destroy());

  using Read = std::function<std::string(WindowId)>;
  auto err = [](const auto& r) { return r ? std::string() : r.error(); };
  const std::vector<std::pair<std::string, Read>> reads = {
      {"title", [&](WindowId id) { return err(x.title(id)); }},
      {"pid", [&](WindowId id) { return err(x.pid(id)); }},
      {"geometry", [&](WindowId id) { return err(x.geometry(id)); }},
      {"viewable", [&](WindowId id) { return err(x.viewable(id)); }},
      {"tool window", [&](WindowId id) { return err(x.tool_window(id)); }},
  };
  for (WindowId gone : {w->id, kBogus}) {
    for (const auto& [name, read] : reads) {
      SCOPED_TRACE(name + " of " + std::to_string(gone));
      std::string error = read(gone);
      EXPECT_NE(error.find("BadWindow"), std::string::npos) << error;
      // The next call on the same connection is unharmed.
      EXPECT_EQ(x.title(other->id).value_or("(failed)"), "stays");
    }
  }
  // An error from a raw call of the caller's own is reported the same way.
  auto raw = x.checked([&] { XRaiseWindow(x.display(), kBogus); });
  ASSERT_FALSE(raw);
  EXPECT_NE(raw.error().find("BadWindow"), std::string::npos) << raw.error();
  EXPECT_NE(raw.error().find("0x1fffffff"), std::string::npos) << raw.error();
  EXPECT_TRUE(x.checked([&] { XRaiseWindow(x.display(), other->id); }));
}

// Which windows are tool windows, for the capture's window picker and the game list alike.
struct ToolCase {
  std::vector<std::string> types;  // without the "_NET_WM_WINDOW_TYPE_" in front
  std::vector<std::string> states;  // without the "_NET_WM_STATE_" in front
  bool tool;
};
const std::vector<ToolCase>& tool_cases() {
  static const std::vector<ToolCase> cases = {
      {{}, {}, false},
      {{"NORMAL"}, {}, false},
      {{"DIALOG"}, {}, false},
      {{"UTILITY"}, {}, true},
      {{"TOOLBAR"}, {}, true},
      {{"DOCK"}, {}, true},
      {{"SPLASH"}, {}, true},
      {{"MENU"}, {}, true},
      {{"NOTIFICATION"}, {}, true},
      {{"DESKTOP"}, {}, true},
      // The first type is the one the window prefers; later ones are fall-backs.
      {{"NORMAL", "UTILITY"}, {}, false},
      {{"UTILITY", "NORMAL"}, {}, true},
      {{"DIALOG", "TOOLBAR"}, {}, false},
      // A type of one desktop's own is passed over for the standard one behind it.
      {{"_KDE_NET_WM_WINDOW_TYPE_OVERRIDE", "NORMAL"}, {}, false},
      {{"_KDE_NET_WM_WINDOW_TYPE_OVERRIDE", "UTILITY"}, {}, true},
      {{"_QRV_TEST_TYPE"}, {}, false},
      // Left out of the task bar: a tool window whatever its type.
      {{"NORMAL"}, {"SKIP_TASKBAR"}, true},
      {{}, {"ABOVE", "SKIP_TASKBAR"}, true},
      {{}, {"SKIP_PAGER"}, false},
      {{"NORMAL"}, {"MAXIMIZED_VERT", "FULLSCREEN"}, false},
  };
  return cases;
}

std::string type_atom(const std::string& t) { return t[0] == '_' ? t : "_NET_WM_WINDOW_TYPE_" + t; }
std::string state_atom(const std::string& s) { return "_NET_WM_STATE_" + s; }

std::string describe(const ToolCase& c) {
  std::string out = "types";
  for (const auto& t : c.types) out += " " + t;
  out += ", states";
  for (const auto& s : c.states) out += " " + s;
  return out;
}

TEST(X11ToolWindows, RuleByTheNamesOfTypesAndStates) {
  for (const auto& c : tool_cases()) {
    std::vector<std::string> types, states;
    for (const auto& t : c.types) types.push_back(type_atom(t));
    for (const auto& st : c.states) states.push_back(state_atom(st));
    EXPECT_EQ(is_tool_window(types, states), c.tool) << describe(c);
  }
}

// The same table on real windows, whose properties the layer reads as atoms.
TEST(X11ToolWindows, RealWindowsAreToldByTheSameRule) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  auto set_atoms = [&](Window w, const char* property, const std::vector<std::string>& names, Atom type) {
    std::vector<Atom> atoms;
    for (const auto& n : names) atoms.push_back(XInternAtom(d, n.c_str(), False));
    XChangeProperty(d, w, XInternAtom(d, property, False), type, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
  };
  auto make = [&] { return XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0); };
  std::vector<std::pair<Window, const ToolCase*>> windows;
  for (const auto& c : tool_cases()) {
    Window w = make();
    std::vector<std::string> types, states;
    for (const auto& t : c.types) types.push_back(type_atom(t));
    for (const auto& st : c.states) states.push_back(state_atom(st));
    // A window without a type or a state has no such property at all, not an empty one.
    if (!types.empty()) set_atoms(w, "_NET_WM_WINDOW_TYPE", types, XA_ATOM);
    if (!states.empty()) set_atoms(w, "_NET_WM_STATE", states, XA_ATOM);
    windows.push_back({w, &c});
  }
  // Empty properties, and properties that are not lists of atoms, name nothing.
  ToolCase empty{{}, {}, false};
  Window bare = make();
  set_atoms(bare, "_NET_WM_WINDOW_TYPE", {}, XA_ATOM);
  set_atoms(bare, "_NET_WM_STATE", {}, XA_ATOM);
  windows.push_back({bare, &empty});
  Window cardinal = make();
  set_atoms(cardinal, "_NET_WM_WINDOW_TYPE", {type_atom("UTILITY")}, XA_CARDINAL);
  set_atoms(cardinal, "_NET_WM_STATE", {state_atom("SKIP_TASKBAR")}, XA_CARDINAL);
  windows.push_back({cardinal, &empty});
  XSync(d, False);

  Connection x = open_connection();
  for (const auto& [w, c] : windows) {
    auto tool = x.tool_window(w);
    ASSERT_TRUE(tool) << describe(*c) << ": " << tool.error();
    EXPECT_EQ(*tool, c->tool) << describe(*c);
  }
  XCloseDisplay(d);
}

TEST(X11ActiveWindow, FollowsActivationUnderAManagerAndIsNoneWithout) {
  auto a = TestWindow::start({"--net-name", "first"});
  auto b = TestWindow::start({"--net-name", "second"});
  ASSERT_TRUE(a && b);
  Connection x = open_connection();
  EXPECT_EQ(x.active_window().value(), std::nullopt);

  {
    auto wm = start_openbox(private_x_server()->display);
    ASSERT_TRUE(wm) << "openbox did not start";
    for (const auto* w : {a.get(), b.get(), a.get()}) {
      ASSERT_TRUE(eventually([&] { return listed(x, w->id); }));
      char id[32];
      std::snprintf(id, sizeof id, "0x%lx", w->id);
      Child activate = Child::spawn({"xdotool", "windowactivate", "--sync", id});
      ASSERT_TRUE(eventually([&] { return !activate.running(); }));
      ASSERT_TRUE(eventually([&] { return x.active_window().value() == w->id; }))
          << "active: " << x.active_window().value().value_or(0);
    }
  }
  // The manager has gone, leaving its properties on the root: they no longer count.
  EXPECT_EQ(x.active_window().value(), std::nullopt);
  auto list = x.top_level_windows();
  ASSERT_TRUE(list) << list.error();
  EXPECT_TRUE(listed(x, a->id) && listed(x, b->id));
}

TEST(X11Threads, EachThreadHasItsOwnConnectionAndItsOwnErrors) {
  // Errors on one thread's connection never show up as another thread's result.
  auto work = [](int rounds, std::array<int, 2>& counts) {
    auto c = Connection::open();
    if (!c) return;
    for (int i = 0; i < rounds; ++i) {
      if (!c->title(kBogus)) ++counts[0];
      if (c->geometry(c->root())) ++counts[1];
    }
  };
  std::array<int, 2> one{}, two{};
  std::thread t1(work, 200, std::ref(one));
  std::thread t2(work, 200, std::ref(two));
  t1.join();
  t2.join();
  EXPECT_EQ(one, (std::array<int, 2>{200, 200}));
  EXPECT_EQ(two, (std::array<int, 2>{200, 200}));

  // A connection used from a thread that is not its own refuses the call.
  Connection mine = open_connection();
  std::string error;
  std::thread([&] {
    auto r = mine.title(mine.root());
    error = r ? "" : r.error();
  }).join();
  EXPECT_NE(error.find("thread"), std::string::npos) << error;
  EXPECT_TRUE(mine.title(mine.root()));
}

TEST(X11Errors, ServerThatWentAwayIsAnErrorNotAnExit) {
  auto server = start_xvfb();
  ASSERT_TRUE(server);
  auto c = Connection::open(server->display);
  ASSERT_TRUE(c) << c.error();
  ASSERT_TRUE(c->title(c->root()));
  server->process.stop();
  for (int i = 0; i < 2; ++i) {
    auto r = c->top_level_windows();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "connection to the X server lost");
  }
  auto none = Connection::open(server->display);
  if (none) {
    // Tests run side by side: another test's server may take the freed display number at once,
    // and only then may the open succeed. A server started with -displayfd listens before it
    // writes its lock file, so its socket file or its lock file appearing soon after is the sign
    // it is there.
    const std::string number = server->display.substr(1);
    EXPECT_TRUE(eventually([&] {
      return ::access(("/tmp/.X11-unix/X" + number).c_str(), F_OK) == 0 ||
             ::access(("/tmp/.X" + number + "-lock").c_str(), F_OK) == 0;
    })) << "opened " << server->display << " with no server on it";
  } else {
    EXPECT_NE(none.error().find(server->display), std::string::npos) << none.error();
  }
}

TEST(X11Errors, GdkKeepsItsOwnErrorTraps) {
  if (!shared().gtk) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    shared().gtk = true;
  }
  GdkDisplay* gdk = gdk_display_get_default();
  Display* gdk_x = GDK_DISPLAY_XDISPLAY(gdk);
  Connection own = open_connection();  // our handler is in place from here on
  Connection borrowed = Connection::borrow(gdk_x);

  for (int round = 0; round < 2; ++round) {
    // GDK's own trap still sees the error of a call GDK's user makes.
    gdk_x11_display_error_trap_push(gdk);
    XWindowAttributes attributes;
    XGetWindowAttributes(gdk_x, kBogus, &attributes);
    EXPECT_EQ(gdk_x11_display_error_trap_pop(gdk), BadWindow);
    // And, after GDK swapped handlers, ours still turns errors into results on both kinds.
    auto on_gdk = borrowed.title(kBogus);
    ASSERT_FALSE(on_gdk);
    EXPECT_NE(on_gdk.error().find("BadWindow"), std::string::npos) << on_gdk.error();
    auto on_own = own.title(kBogus);
    ASSERT_FALSE(on_own);
    EXPECT_NE(on_own.error().find("BadWindow"), std::string::npos) << on_own.error();
  }
  // An error of GDK's own earlier request that arrives while one of ours waits for the server
  // stays GDK's: our call succeeds and GDK's trap gets the error.
  gdk_x11_display_error_trap_push(gdk);
  XRaiseWindow(gdk_x, kBogus);  // not waited for: its error is still on the way
  auto ours = borrowed.title(borrowed.root());
  EXPECT_TRUE(ours) << ours.error();
  EXPECT_EQ(gdk_x11_display_error_trap_pop(gdk), BadWindow);
  EXPECT_TRUE(borrowed.geometry(borrowed.root()));
}

}  // namespace
}  // namespace qrv::platform::x11
