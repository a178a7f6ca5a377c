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
#include "platform/x11.hpp"
#include "support/test_env.hpp"
#include "support/x_server_environment.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>  // last: its macros clash with the headers above

namespace qrv::capture {
namespace {

using namespace qrv::test;
namespace fs = std::filesystem;

[[maybe_unused]] auto* g_env = ::testing::AddGlobalTestEnvironment(new PrivateXServer);

// A window of the fixture program, in a process of its own, ended by pid.
struct FixtureWindow {
  Child process;
  int to_child = -1;
  unsigned long id = 0;
  ~FixtureWindow() {
    if (to_child >= 0) ::close(to_child);
  }
};
// `program`: the fixture or a copy of it.
std::unique_ptr<FixtureWindow> fixture_window(std::vector<std::string> options,
                                              const std::string& program = QRV_X11_WINDOW_FIXTURE) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return nullptr;
  options.insert(options.begin(), program);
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
      wm = start_openbox(private_x_server()->display);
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

// The entries of `list` whose pid is one of `children`.
std::vector<GameProcess> entries_of(const std::vector<GameProcess>& list, std::vector<const FixtureWindow*> children) {
  std::vector<GameProcess> out;
  for (const auto& p : list)
    for (const auto* w : children)
      if (p.pid == static_cast<uint32_t>(w->process.pid())) out.push_back(p);
  return out;
}

TEST_P(GameList, TwoWindowsOfOneProcessGiveOneEntryNamedAfterTheFirst) {
  auto first = fixture_window({"--net-name", "Zuerst", "--pid", "self"});
  ASSERT_TRUE(first);
  // A window of another process that names the first one's process as its owner.
  auto second = fixture_window({"--net-name", "Afterwards", "--pid", std::to_string(first->process.pid())});
  ASSERT_TRUE(second);
  auto x = platform::x11::Connection::open();
  ASSERT_TRUE(x) << x.error();
  // Both windows enumerated (a manager lists them once it has taken them).
  ASSERT_TRUE(eventually([&] {
    auto all = x->top_level_windows();
    return all && std::count(all->begin(), all->end(), first->id) == 1 &&
           std::count(all->begin(), all->end(), second->id) == 1;
  }));
  auto list = list_game_processes();
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(entries_of(*list, {first.get(), second.get()}),
            (std::vector<GameProcess>{{static_cast<uint32_t>(first->process.pid()), kFixtureExe, "Zuerst", false}}));
}

// A minimal Windows image: the DOS header's "MZ" and its pointer to the PE header, whose
// optional header starts with PE32's magic (0x10b) or PE32+'s (0x20b).
std::string pe_image(bool pe32) {
  std::string img(0x80 + 24 + 2, '\0');
  img[0] = 'M';
  img[1] = 'Z';
  img[0x3C] = '\x80';
  img.replace(0x80, 4, std::string("PE\0\0", 4));
  img[0x80 + 24] = '\x0b';
  img[0x80 + 25] = pe32 ? '\x01' : '\x02';
  return img;
}

// Windows games run as Wine's loader: a copy of the window fixture under a loader's name, given
// the Windows program's path first, stands in for one.
TEST_P(GameList, AWineProcessIsListedByItsWindowsImage) {
  const fs::path dir = temp_root() / ("wine-" + std::to_string(GetParam()));
  const fs::path prefix = dir / "prefix", drive_c = dir / "drive_c";
  fs::create_directories(prefix / "dosdevices");
  fs::create_directories(drive_c / "Games" / "Big Game");
  fs::create_directories(dir / "unix");
  fs::create_directory_symlink("../../drive_c", prefix / "dosdevices" / "c:");
  std::ofstream(drive_c / "Games" / "Big Game" / "Game64.exe", std::ios::binary) << pe_image(false);
  std::ofstream(drive_c / "Games" / "Old32.EXE", std::ios::binary) << pe_image(true);
  std::ofstream(dir / "unix" / "Tool.exe", std::ios::binary) << pe_image(true);
  std::ofstream(dir / "unix" / "NotPe.exe", std::ios::binary) << "#!/bin/sh\n";
  ::setenv("WINEPREFIX", prefix.c_str(), 1);

  struct Case {
    std::string loader, image;
    GameProcess expected;  // pid filled in below
  };
  std::vector<Case> cases = {
      // a drive path through the prefix: PE32+ under the 64-bit loader
      {"wine64-preloader", "C:\\Games\\Big Game\\Game64.exe", {0, "Game64.exe", "t0", false}},
      // PE32 under a loader of either name: a 32-bit process
      {"wine-preloader", "c:\\Games\\Old32.EXE", {0, "Old32.EXE", "t1", true}},
      {"wine", (dir / "unix" / "Tool.exe").string(), {0, "Tool.exe", "t2", true}},
      // an image that cannot be read, or is no PE file: the loader's own bitness
      {"wine64", "Z:\\nowhere\\Gone.exe", {0, "Gone.exe", "t3", false}},
      {"wine", (dir / "unix" / "NotPe.exe").string(), {0, "NotPe.exe", "t4", false}},
      // not a Wine loader by name: listed as itself
      {"wine-helper", "C:\\Games\\Old32.EXE", {0, "wine-helper", "t5", false}},
  };
  std::vector<std::unique_ptr<FixtureWindow>> windows;
  std::vector<const FixtureWindow*> children;
  std::vector<GameProcess> expected;
  for (size_t i = 0; i < cases.size(); ++i) {
    fs::path loader = dir / std::to_string(i) / cases[i].loader;
    fs::create_directories(loader.parent_path());
    fs::copy_file(QRV_X11_WINDOW_FIXTURE, loader);
    // The Windows program's path first, as Wine's loader gets it.
    windows.push_back(fixture_window({cases[i].image, "--net-name", cases[i].expected.title, "--pid", "self"}, loader));
    ASSERT_TRUE(windows.back()) << cases[i].loader;
    children.push_back(windows.back().get());
    expected.push_back(cases[i].expected);
    expected.back().pid = static_cast<uint32_t>(windows.back()->process.pid());
  }
  ::unsetenv("WINEPREFIX");
  std::vector<GameProcess> mine;
  ASSERT_TRUE(eventually([&] {
    auto list = list_game_processes();
    if (!list) return false;
    mine = entries_of(*list, children);
    return mine.size() == cases.size();
  })) << mine.size();
  EXPECT_EQ(mine, expected);  // titles t0..t5 keep the cases' order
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

TEST(GameListParts, TheWindowsImageOfAWineCommandLine) {
  using Args = std::vector<std::string>;
  const std::pair<Args, std::optional<std::string>> cases[] = {
      {{"/usr/lib/wine/wine64-preloader", "C:\\Games\\g.exe", "-x"}, "C:\\Games\\g.exe"},
      {{"C:\\Program Files\\G\\Game.EXE"}, "C:\\Program Files\\G\\Game.EXE"},
      // a whole Windows command line in one entry, quoted or not
      {{"C:\\Program Files\\G\\g.exe -windowed"}, "C:\\Program Files\\G\\g.exe"},
      {{"\"C:\\Program Files\\G\\g.exe\" -windowed"}, "C:\\Program Files\\G\\g.exe"},
      {{"wine", "C:\\save.exe.bak", "/home/u/Tool.exe"}, "/home/u/Tool.exe"},
      {{"wine", "--version"}, std::nullopt},
      {{"wine", ".exe"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& [args, image] : cases) EXPECT_EQ(wine_image_path(args), image) << (args.empty() ? "" : args.back());
  for (const char* name : {"wine", "wine64", "wine-preloader", "wine64-preloader"}) EXPECT_TRUE(is_wine_loader(name));
  for (const char* name : {"winecfg", "wineserver", "Wine", "wine64-preloader.real", ""}) EXPECT_FALSE(is_wine_loader(name));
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
