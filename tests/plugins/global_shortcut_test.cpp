// Hot keys against a real X server: keys sent with xdotool through XTEST, so the server's own
// auto-repeat runs while a key is held.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "harness.hpp"
#include "plugins/plugins.hpp"

#include <gdk/gdkx.h>  // last: Xlib's macros (None, Bool) clash with the headers above
#include <X11/Xlib.h>

namespace qrv::plugins {
namespace {

using namespace qrv::test;
using json = shell::json;

class GlobalShortcut : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_gtk();
    clear_records();
  }
  void TearDown() override { (void)call(plugin, "unregister_all"); }

  // Runs xmodmap with `args` and waits for GDK to announce the keymap change it makes.
  static void change_keymap(const std::vector<std::string>& args) {
    int changes = 0;
    GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_display_get_default());
    gulong handler = g_signal_connect(
        keymap, "keys-changed",
        G_CALLBACK(+[](GdkKeymap*, gpointer n) { ++*static_cast<int*>(n); }), &changes);
    std::vector<std::string> argv{"xmodmap"};
    argv.insert(argv.end(), args.begin(), args.end());
    int status = run_pumping(argv);
    bool changed = pump_until([&] { return changes > 0; }, 10s);
    g_signal_handler_disconnect(keymap, handler);
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(changed) << "xmodmap made no keymap change";
  }

  // What another X client is refused on `keycode` at the root window: "held" and the modifier
  // masks, or "held none".
  static std::string held_masks(unsigned keycode) {
    gdk_display_sync(gdk_display_get_default());  // our grabs and ungrabs have reached the server
    int from_child[2];
    if (::pipe2(from_child, O_CLOEXEC) != 0) return "no pipe";
    Child checker = Child::spawn({QRV_KEY_GRAB_CONTENDER, "--held", std::to_string(keycode)},
                                 {{from_child[1], 1}});
    ::close(from_child[1]);
    std::string line = read_line(from_child[0], 20s);
    ::close(from_child[0]);
    return line;
  }
  static bool holds_alt(const std::string& held) {
    return held.find(" 0x08") != std::string::npos;  // Mod1
  }

  std::vector<std::string> states_for(uint64_t callback) {
    std::vector<std::string> out;
    for (const auto& c : page_callbacks())
      if (c.id == callback) out.push_back(c.payload.at("state").get<std::string>());
    return out;
  }
  // Waits for the callback's n-th event, then a little longer for any stray extra ones.
  std::vector<std::string> wait_states(uint64_t callback, size_t n) {
    pump_until([&] { return states_for(callback).size() >= n; }, 10s);
    pump_for(300ms);
    return states_for(callback);
  }

  shell::Plugin plugin = global_shortcut_plugin();
};

// Parameter: whether the server's detectable auto-repeat is on. Off, the server sends a release
// and a press for every repeat, as servers without it do.
class GlobalShortcutRepeat : public GlobalShortcut, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    GlobalShortcut::SetUp();
    ASSERT_TRUE(global_shortcut_detectable_repeat_for_tests(GetParam()));
  }
  void TearDown() override {
    GlobalShortcut::TearDown();
    EXPECT_TRUE(global_shortcut_detectable_repeat_for_tests(true));
  }
};

INSTANTIATE_TEST_SUITE_P(DetectableRepeat, GlobalShortcutRepeat, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "on" : "off"; });

TEST_P(GlobalShortcutRepeat, HeldKeyGivesOnePressedThenOneReleased) {
  struct Case {
    std::string text;
    std::string xdotool_keys;
  };
  const std::vector<Case> cases = {
      {"Alt+A", "alt+a"},
      {"F2", "F2"},
      {"CommandOrControl+Shift+X", "ctrl+shift+x"},
  };
  uint64_t callback = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ++callback;
    ASSERT_TRUE(call(plugin, "register", json{{"shortcuts", {c.text}}, {"handler", callback}}));
    // Held for a second: the server repeats the key many times meanwhile.
    ASSERT_EQ(run_pumping({"xdotool", "keydown", c.xdotool_keys, "sleep", "1", "keyup",
                           c.xdotool_keys}),
              0);
    EXPECT_EQ(wait_states(callback, 2), (std::vector<std::string>{"Pressed", "Released"}));
    auto calls = page_callbacks();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().label, "main");
    EXPECT_EQ(calls.back().payload.at("shortcut"), c.text);
    EXPECT_TRUE(calls.back().payload.at("id").is_number());
  }
}

TEST_P(GlobalShortcutRepeat, EveryRealPressCounts) {
  ASSERT_TRUE(call(plugin, "register", json{{"shortcut", "Alt+O"}, {"handler", 5}}));
  ASSERT_EQ(run_pumping({"xdotool", "key", "alt+o", "sleep", "0.2", "key", "alt+o"}), 0);
  EXPECT_EQ(wait_states(5, 4),
            (std::vector<std::string>{"Pressed", "Released", "Pressed", "Released"}));
}

TEST_F(GlobalShortcut, KeyHeldByAnotherClientIsAFailure) {
  // Another X client takes Alt+B first.
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  KeyCode b = XKeysymToKeycode(other, XStringToKeysym("b"));
  XGrabKey(other, b, Mod1Mask, DefaultRootWindow(other), True, GrabModeAsync, GrabModeAsync);
  XSync(other, False);

  auto r = call(plugin, "register", json{{"shortcuts", {"Alt+B"}}, {"handler", 9}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("Alt+B"), std::string::npos) << r.error();
  EXPECT_EQ(call(plugin, "is_registered", json{{"shortcut", "Alt+B"}}).value(), json(false));

  // A list with one key that cannot be taken keeps none of the list.
  r = call(plugin, "register", json{{"shortcuts", {"F3", "Alt+B"}}, {"handler", 9}});
  ASSERT_FALSE(r);
  EXPECT_EQ(call(plugin, "is_registered", json{{"shortcut", "F3"}}).value(), json(false));

  // Once the other client lets go, the key can be had.
  XUngrabKey(other, b, Mod1Mask, DefaultRootWindow(other));
  XSync(other, False);
  XCloseDisplay(other);
  ASSERT_TRUE(call(plugin, "register", json{{"shortcuts", {"Alt+B"}}, {"handler", 9}}));
  ASSERT_EQ(run_pumping({"xdotool", "key", "alt+b"}), 0);
  EXPECT_EQ(wait_states(9, 2), (std::vector<std::string>{"Pressed", "Released"}));
}

// A keymap change that leaves the hot key where it is (as another keyboard's first key or a
// layout tool touching other keys makes) must not let go of the grab even for a moment: a press
// in that moment would go to whichever window has the focus. Another client tries to take the
// key all the while.
TEST_F(GlobalShortcut, KeymapChangesThatLeaveTheKeyNeverLetItGo) {
  ASSERT_TRUE(call(plugin, "register", json{{"shortcut", "Alt+O"}, {"handler", 7}}));
  int to_child[2], from_child[2];
  ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
  Child contender =
      Child::spawn({QRV_KEY_GRAB_CONTENDER, "o"}, {{to_child[0], 0}, {from_child[1], 1}});
  ::close(to_child[0]);
  ::close(from_child[1]);
  ASSERT_EQ(read_line(from_child[0], 10s), "ready");
  for (int i = 1; i <= 20; ++i)
    ASSERT_NO_FATAL_FAILURE(change_keymap({"-e", i % 2 ? "keycode 200 = F20" : "keycode 200 = F21"}));
  ::close(to_child[1]);
  EXPECT_EQ(read_line(from_child[0], 10s), "taken 0");
  ::close(from_child[0]);

  ASSERT_EQ(run_pumping({"xdotool", "key", "alt+o"}), 0);
  EXPECT_EQ(wait_states(7, 2), (std::vector<std::string>{"Pressed", "Released"}));
}

// A keymap change that moves the hot key's symbol to another key code: it is grabbed where the
// symbol now is, and the key code it left is free for other programs, with every modifier and
// lock state (as after a switch to a layout with other keys), also once it is unregistered.
TEST_F(GlobalShortcut, AKeyThatMovesIsGrabbedWhereItIsNow) {
  struct Case {
    std::string text;
    std::string xdotool_keys;
    unsigned modifiers;  // as grabbed
  };
  const std::vector<Case> cases = {
      {"Alt+F22", "alt+F22", Mod1Mask},
      {"Super+F22", "super+F22", Mod4Mask},
      {"Ctrl+Shift+F22", "ctrl+shift+F22", ControlMask | ShiftMask},
  };
  uint64_t callback = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ++callback;
    char mask[8];
    std::snprintf(mask, sizeof mask, " 0x%02x", c.modifiers);
    auto holds = [&](const std::string& held) { return held.find(mask) != std::string::npos; };
    ASSERT_NO_FATAL_FAILURE(
        change_keymap({"-e", "keycode 201 = F22", "-e", "keycode 202 = NoSymbol"}));
    ASSERT_TRUE(call(plugin, "register", json{{"shortcut", c.text}, {"handler", callback}}));
    ASSERT_TRUE(holds(held_masks(201))) << held_masks(201);
    ASSERT_NO_FATAL_FAILURE(
        change_keymap({"-e", "keycode 201 = NoSymbol", "-e", "keycode 202 = F22"}));
    ASSERT_EQ(run_pumping({"xdotool", "key", c.xdotool_keys}), 0);
    EXPECT_EQ(wait_states(callback, 2), (std::vector<std::string>{"Pressed", "Released"}));
    EXPECT_EQ(held_masks(201), "held none");
    EXPECT_TRUE(holds(held_masks(202))) << held_masks(202);

    ASSERT_TRUE(call(plugin, "unregister", json{{"shortcut", c.text}}));
    EXPECT_EQ(held_masks(201), "held none");
    EXPECT_EQ(held_masks(202), "held none");
  }
}

// Two hot keys whose keys trade places (a and q, as between a us and a fr layout): each is
// grabbed where its key is now, and letting go of one's old key does not take the other's new
// grab with it.
TEST_F(GlobalShortcut, HotKeysWhoseKeysSwapAreBothGrabbedWhereTheyAreNow) {
  Display* d = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  const unsigned a = XKeysymToKeycode(d, XStringToKeysym("a"));
  const unsigned q = XKeysymToKeycode(d, XStringToKeysym("q"));
  ASSERT_NE(a, 0u);
  ASSERT_NE(q, 0u);
  ASSERT_TRUE(call(plugin, "register", json{{"shortcut", "Alt+A"}, {"handler", 11}}));
  ASSERT_TRUE(call(plugin, "register", json{{"shortcut", "Alt+Q"}, {"handler", 12}}));
  ASSERT_NO_FATAL_FAILURE(change_keymap({"-e", "keycode " + std::to_string(a) + " = q Q", "-e",
                                         "keycode " + std::to_string(q) + " = a A"}));
  ASSERT_EQ(run_pumping({"xdotool", "key", "alt+a", "sleep", "0.1", "key", "alt+q"}), 0);
  EXPECT_EQ(wait_states(11, 2), (std::vector<std::string>{"Pressed", "Released"}));
  EXPECT_EQ(wait_states(12, 2), (std::vector<std::string>{"Pressed", "Released"}));
  EXPECT_TRUE(holds_alt(held_masks(a))) << held_masks(a);
  EXPECT_TRUE(holds_alt(held_masks(q))) << held_masks(q);

  ASSERT_TRUE(call(plugin, "unregister", json{{"shortcuts", {"Alt+A", "Alt+Q"}}}));
  EXPECT_EQ(held_masks(a), "held none");
  EXPECT_EQ(held_masks(q), "held none");
  ASSERT_NO_FATAL_FAILURE(change_keymap({"-e", "keycode " + std::to_string(a) + " = a A", "-e",
                                         "keycode " + std::to_string(q) + " = q Q"}));
}

TEST_F(GlobalShortcut, UnregisterStopsTheKeyAndFreesIt) {
  ASSERT_TRUE(call(plugin, "register", json{{"shortcut", "Alt+A"}, {"handler", 1}}));
  auto twice = call(plugin, "register", json{{"shortcut", "Alt+A"}, {"handler", 2}});
  EXPECT_FALSE(twice);
  EXPECT_EQ(call(plugin, "is_registered", json{{"shortcut", "Alt+A"}}).value(), json(true));

  ASSERT_TRUE(call(plugin, "unregister", json{{"shortcuts", {"Alt+A"}}}));
  EXPECT_EQ(call(plugin, "is_registered", json{{"shortcut", "Alt+A"}}).value(), json(false));
  ASSERT_EQ(run_pumping({"xdotool", "key", "alt+a"}), 0);
  pump_for(300ms);
  EXPECT_TRUE(states_for(1).empty());

  // The same text again after unregister: the later handler holds the key.
  ASSERT_TRUE(call(plugin, "register", json{{"shortcut", "Alt+A"}, {"handler", 3}}));
  ASSERT_TRUE(call(plugin, "register", json{{"shortcuts", {"F4"}}, {"handler", 4}}));
  ASSERT_TRUE(call(plugin, "unregister_all"));
  EXPECT_EQ(call(plugin, "is_registered", json{{"shortcut", "F4"}}).value(), json(false));
  ASSERT_EQ(run_pumping({"xdotool", "key", "alt+a", "key", "F4"}), 0);
  pump_for(300ms);
  EXPECT_TRUE(page_callbacks().empty());
}

TEST_F(GlobalShortcut, AcceleratorTexts) {
  const std::vector<std::pair<std::string, std::string>> good = {
      {"Alt+A", "<Alt>a"},
      {"F2", "F2"},
      {"Alt+O", "<Alt>o"},
      {"CommandOrControl+Shift+X", "<Control><Shift>x"},
      {" Ctrl + Space ", "<Control>space"},
      {"shift+KeyQ", "<Shift>q"},
      {"Super+Digit1", "<Super>1"},
      {"Alt+PageDown", "<Alt>Page_Down"},
      {"Ctrl+,", "<Control>comma"},
      {"F24", "F24"},
  };
  for (const auto& [text, gtk] : good) {
    auto r = accelerator_to_gtk(text);
    ASSERT_TRUE(r) << text << ": " << r.error();
    EXPECT_EQ(*r, gtk) << text;
  }
  for (const std::string bad : {"", "   ", "Alt", "Alt+", "Hyper+A", "F25", "Alt+Foo", "A+B"}) {
    auto r = accelerator_to_gtk(bad);
    EXPECT_FALSE(r) << "\"" << bad << "\" gave " << (r ? *r : "");
  }
  auto r = call(plugin, "register", json{{"shortcut", "Alt+Foo"}, {"handler", 1}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("Foo"), std::string::npos);
}

}  // namespace
}  // namespace qrv::plugins
