// Hot keys against a real X server: keys sent with xdotool through XTEST, so the server's own
// auto-repeat runs while a key is held.
#include <gtest/gtest.h>

#include "harness.hpp"
#include "plugins/plugins.hpp"

#include <X11/Xlib.h>  // last: its macros (None, Bool) clash with the headers above

namespace qrv::plugins {
namespace {

using namespace qrv::test;
using json = shell::json;

class GlobalShortcut : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_gtk();
    settle_test_keyboard();
    clear_records();
  }
  void TearDown() override { (void)call(plugin, "unregister_all"); }

  // The first key xdotool sends through XTEST switches the server's core keyboard to the XTEST
  // device, and the keymap change that announces it makes keybinder drop and take its grabs
  // again. Keys of a test sent while that happens can slip past the grab, so each test process
  // lets the switch happen once before any key is bound.
  static void settle_test_keyboard() {
    static bool settled = false;
    if (settled) return;
    settled = true;
    bool changed = false;
    GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_display_get_default());
    // GDK listens for keymap changes once its keymap has been read.
    GdkKeymapKey* keys = nullptr;
    gint n_keys = 0;
    if (gdk_keymap_get_entries_for_keyval(keymap, GDK_KEY_a, &keys, &n_keys)) g_free(keys);
    gulong handler = g_signal_connect(keymap, "keys-changed",
                                      G_CALLBACK(+[](GdkKeymap*, gpointer flag) {
                                        *static_cast<bool*>(flag) = true;
                                      }),
                                      &changed);
    ASSERT_EQ(run_pumping({"xdotool", "key", "shift"}), 0);
    // A server that sends no change (the keyboard was already the XTEST one) is fine too.
    pump_until([&] { return changed; }, 3s);
    g_signal_handler_disconnect(keymap, handler);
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
