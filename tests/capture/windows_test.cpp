// The focused window's title and the game process list against a real X server of the test's
// own, with and without a window manager, with windows of this process and of fixture processes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "capture/capture.hpp"
#include "support/test_env.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>  // last: its macros clash with the headers above

namespace qrv::capture {
namespace {

using namespace qrv::test;
namespace fs = std::filesystem;

std::optional<XServer>& server() {
  static auto* s = new std::optional<XServer>;
  return *s;
}
class ServerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    server() = start_xvfb();
    ASSERT_TRUE(server()) << "Xvfb did not start";
    ::setenv("DISPLAY", server()->display.c_str(), 1);
  }
  void TearDown() override { server().reset(); }
};
[[maybe_unused]] auto* g_env = ::testing::AddGlobalTestEnvironment(new ServerEnvironment);

// A window of the fixture program, in a process of its own, ended by pid.
struct FixtureWindow {
  Child process;
  int to_child = -1;
  unsigned long id = 0;
  ~FixtureWindow() {
    if (to_child >= 0) ::close(to_child);
  }
};
std::unique_ptr<FixtureWindow> fixture_window(std::vector<std::string> options) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return nullptr;
  options.insert(options.begin(), QRV_X11_WINDOW_FIXTURE);
  auto w = std::make_unique<FixtureWindow>();
  w->process = Child::spawn(options, {{in[0], 0}, {out[1], 1}});
  ::close(in[0]);
  ::close(out[1]);
  w->to_child = in[1];
  std::string line = read_line(out[0], 20s);
  ::close(out[0]);
  if (line.rfind("0x", 0) != 0) return nullptr;
  w->id = std::stoul(line, nullptr, 16);
  return w;
}

// A window of this very process, on a connection of its own.
struct OwnWindow {
  Display* d = nullptr;
  Window w = 0;
  explicit OwnWindow(const std::string& title) {
    d = XOpenDisplay(nullptr);
    if (!d) return;
    w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 200, 100, 0, 0, 0);
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    long pid = ::getpid();
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    XMapWindow(d, w);
    XSync(d, False);
  }
  ~OwnWindow() {
    if (d) XCloseDisplay(d);
  }
  bool activate() const {
    char id[32];
    std::snprintf(id, sizeof id, "0x%lx", w);
    Child c = Child::spawn({"xdotool", "windowactivate", "--sync", id});
    return eventually([&] { return !c.running(); });
  }
};

const std::string kFixtureExe = fs::path(QRV_X11_WINDOW_FIXTURE).filename();

// Parameter: whether openbox manages the screen (_NET_CLIENT_LIST, or the window tree).
class GameList : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      wm = start_openbox(server()->display);
      ASSERT_TRUE(wm) << "openbox did not start";
    }
  }
  void TearDown() override { wm.reset(); }
  std::optional<Child> wm;
};
INSTANTIATE_TEST_SUITE_P(WindowManager, GameList, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "openbox" : "none"; });

TEST_P(GameList, ListsOtherProcessesWindowsByTitleWithTheirExecutable) {
  auto b = fixture_window({"--net-name", "b", "--pid", "self"});
  auto upper = fixture_window({"--net-name", "A"});  // found through the X server's record
  auto accented = fixture_window({"--net-name", "\xc3\xa1", "--pid", "self"});
  auto spaced = fixture_window({"--net-name", "  leading", "--pid", "self"});
  auto blank = fixture_window({"--net-name", "   ", "--pid", "self"});
  auto tool = fixture_window({"--net-name", "Palette", "--pid", "self", "--type", "UTILITY"});
  auto hidden = fixture_window({"--net-name", "Hidden", "--pid", "self", "--unmapped"});
  OwnWindow own("Quorvilanth itself");
  ASSERT_TRUE(b && upper && accented && spaced && blank && tool && hidden && own.d);

  std::vector<GameProcess> mine;
  ASSERT_TRUE(eventually([&] {
    auto list = list_game_processes();
    if (!list) return false;
    mine.clear();
    for (const auto& p : *list)
      for (const auto* w : {b.get(), upper.get(), accented.get(), spaced.get(), blank.get(), tool.get(), hidden.get()})
        if (p.pid == static_cast<uint32_t>(w->process.pid())) mine.push_back(p);
    return mine.size() >= 4;
  }));
  auto at = [](const FixtureWindow& w, const char* title) {
    return GameProcess{static_cast<uint32_t>(w.process.pid()), kFixtureExe, title, false};
  };
  // Lower-cased UTF-8 bytes: "  leading" (space) < "a" < "b" < "á".
  EXPECT_EQ(mine, (std::vector<GameProcess>{at(*spaced, "  leading"), at(*upper, "A"), at(*b, "b"),
                                           at(*accented, "\xc3\xa1")}));
  auto list = list_game_processes();
  ASSERT_TRUE(list) << list.error();
  for (const auto& p : *list) EXPECT_NE(p.pid, static_cast<uint32_t>(::getpid())) << p.title;
}

TEST_P(GameList, FocusedWindowTitleIsTrimmedAndNeedsAWindowManager) {
  OwnWindow game("\xe3\x80\x80 ゲーム画面 \t");
  OwnWindow blank(" \xe3\x80\x80 ");
  ASSERT_TRUE(game.d && blank.d);
  if (!GetParam()) {
    // Without a manager nothing names the focused window.
    EXPECT_EQ(foreground_window_title(), std::nullopt);
    return;
  }
  ASSERT_TRUE(game.activate());
  EXPECT_TRUE(eventually([] { return foreground_window_title() == std::optional<std::string>("ゲーム画面"); }))
      << foreground_window_title().value_or("(none)");
  ASSERT_TRUE(blank.activate());
  EXPECT_TRUE(eventually([] { return foreground_window_title() == std::nullopt; }));
  // Another thread has a connection of its own.
  std::optional<std::string> seen = std::string("unset");
  ASSERT_TRUE(game.activate());
  std::thread([&] {
    eventually([&] { return (seen = foreground_window_title()) == std::optional<std::string>("ゲーム画面"); });
  }).join();
  EXPECT_EQ(seen, std::optional<std::string>("ゲーム画面"));
}

TEST(GameListParts, SortsByLowerCasedTitleStably) {
  std::vector<GameProcess> list = {{1, "x", "b", false},  {2, "x", "\xc3\x81", false}, {3, "x", "A", false},
                                   {4, "x", "a", false},  {5, "x", "\xc3\xa1", false}, {6, "x", "", false}};
  sort_game_processes(list);
  std::vector<uint32_t> order;
  for (const auto& p : list) order.push_back(p.pid);
  EXPECT_EQ(order, (std::vector<uint32_t>{6, 3, 4, 1, 2, 5}));
}

TEST(GameListParts, ExecutableNameAndElfClass) {
  EXPECT_EQ(process_exe_name(::getpid()), fs::read_symlink("/proc/self/exe").filename().string());
  EXPECT_EQ(process_exe_name(0x7ffffff0), "unknown");
  EXPECT_FALSE(is_elf32("/proc/self/exe"));  // this test is a 64-bit program

  const fs::path dir = temp_root() / "elf";
  fs::create_directories(dir);
  auto file = [&](const char* name, std::string bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return dir / name;
  };
  EXPECT_TRUE(is_elf32(file("class32", std::string("\x7f" "ELF\x01\x01\x01", 7) + std::string(40, '\0'))));
  EXPECT_FALSE(is_elf32(file("class64", std::string("\x7f" "ELF\x02\x01\x01", 7) + std::string(40, '\0'))));
  EXPECT_FALSE(is_elf32(file("script", "#!/bin/sh\n")));
  EXPECT_FALSE(is_elf32(file("short", "\x7f" "EL")));
  EXPECT_FALSE(is_elf32(dir / "missing"));
}

}  // namespace
}  // namespace qrv::capture
