// System-wide hot keys over keybinder (X11 key grabs on the root window).
//
// keybinder calls back once per key press, auto-repeats included (every few tens of ms while a
// key is held), and never on release. A held hot key must act once, so each binding keeps a
// "down" mark: set on the first press, cleared by the key's real release, which we see through
// our own filter on the root window. We ask for XKB's detectable auto-repeat on GDK's display,
// so the server sends no release between repeats; where that is unsupported, a release that is
// followed at once by a press of the same key is a repeat and is skipped.
// X calls go through the platform layer on GDK's own connection (main thread only).
//
// keybinder lets go of every grab and takes them all again whenever the keymap changes, and
// the keymap "changes" far more often than keys move: the first key of another keyboard (a
// second keyboard, an on-screen one, XTEST) switches the server's core keyboard and announces
// a new map. A hot key pressed in that gap goes to the focused window instead, so the press
// that made the switch could be lost. We take that handler's place: a binding is grabbed
// anew only when the keys or modifiers it is grabbed on have moved. keybinder's unbind lets go
// of the key codes the keymap gives the key now, which after a move are the new ones, so the
// keys a binding was grabbed on are let go of here, from what the binding recorded.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <keybinder.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <vector>

#include "platform/x11.hpp"
#include "plugins/args.hpp"
#include "plugins/plugins.hpp"
#include "shell/native.hpp"

namespace qrv::plugins {
namespace {

using shell::Invocation;
using json = shell::json;

// Where keybinder grabs an accelerator (without cooked accelerators): every key code that
// gives its key symbol at the first level of the first layout, with its modifiers as real ones.
struct GrabPlace {
  std::vector<guint> keycodes;
  guint modifiers = 0;
  bool operator==(const GrabPlace&) const = default;
};

struct Binding {
  std::string text;          // as the page gave it; reported back in events
  uint32_t id = 0;
  std::string window_label;  // whose page gets the events
  uint64_t callback = 0;
  KeyCode keycode = 0;
  GrabPlace place;
  bool down = false;
};

// Main thread only: commands, keybinder's callback and the event filter all run there.
struct State {
  bool initialised = false;
  std::optional<platform::x11::Connection> x;  // GDK's display, borrowed
  bool detectable_repeat = false;
  uint32_t next_id = 1;
  std::map<std::string, Binding> bindings;  // by GTK accelerator (keybinder's key string)
};

State& state() {
  static State* s = new State;
  return *s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::optional<std::string> modifier_name(const std::string& t) {
  if (t == "shift") return "<Shift>";
  if (t == "ctrl" || t == "control" || t == "commandorcontrol" || t == "cmdorctrl" ||
      t == "commandorctrl" || t == "cmdorcontrol")
    return "<Control>";
  if (t == "alt" || t == "option") return "<Alt>";
  if (t == "super" || t == "meta" || t == "cmd" || t == "command" || t == "win" ||
      t == "windows")
    return "<Super>";
  return std::nullopt;
}

// A key token ("A", "F2", "KeyA", "PageUp", ",") as a GDK key name.
std::optional<std::string> key_name(std::string_view token) {
  std::string t = lower(token);
  if (token.size() == 1) {
    unsigned char c = static_cast<unsigned char>(token[0]);
    if (std::isalnum(c)) return std::string(1, static_cast<char>(std::tolower(c)));
    if (c > 32 && c < 127) {
      const char* name = gdk_keyval_name(gdk_unicode_to_keyval(c));
      if (name) return std::string(name);
    }
    return std::nullopt;
  }
  if (t.size() == 4 && t.compare(0, 3, "key") == 0 && std::isalpha(static_cast<unsigned char>(t[3])))
    return t.substr(3);
  if (t.size() == 6 && t.compare(0, 5, "digit") == 0 && std::isdigit(static_cast<unsigned char>(t[5])))
    return t.substr(5);
  if (t.size() == 7 && t.compare(0, 6, "numpad") == 0 && std::isdigit(static_cast<unsigned char>(t[6])))
    return "KP_" + t.substr(6);
  if (t.size() >= 2 && t[0] == 'f' && t.size() <= 3) {
    int n = 0;
    for (size_t i = 1; i < t.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(t[i]))) return std::nullopt;
      n = n * 10 + (t[i] - '0');
    }
    if (n >= 1 && n <= 24) return "F" + std::to_string(n);
    return std::nullopt;
  }
  static const std::map<std::string, std::string> names = {
      {"space", "space"},        {"enter", "Return"},         {"return", "Return"},
      {"tab", "Tab"},            {"escape", "Escape"},        {"esc", "Escape"},
      {"backspace", "BackSpace"}, {"delete", "Delete"},       {"del", "Delete"},
      {"insert", "Insert"},      {"home", "Home"},            {"end", "End"},
      {"pageup", "Page_Up"},     {"pagedown", "Page_Down"},   {"up", "Up"},
      {"down", "Down"},          {"left", "Left"},            {"right", "Right"},
      {"arrowup", "Up"},         {"arrowdown", "Down"},       {"arrowleft", "Left"},
      {"arrowright", "Right"},   {"comma", "comma"},          {"period", "period"},
      {"minus", "minus"},        {"equal", "equal"},          {"plus", "plus"},
      {"slash", "slash"},        {"backslash", "backslash"},  {"semicolon", "semicolon"},
      {"quote", "apostrophe"},   {"backquote", "grave"},      {"bracketleft", "bracketleft"},
      {"bracketright", "bracketright"}, {"printscreen", "Print"}, {"pause", "Pause"},
      {"scrolllock", "Scroll_Lock"},
  };
  auto it = names.find(t);
  if (it != names.end()) return it->second;
  return std::nullopt;
}

KeyCode keycode_of(const std::string& accel) {
  guint keyval = 0;
  GdkModifierType mods{};
  gtk_accelerator_parse(accel.c_str(), &keyval, &mods);
  auto& x = state().x;
  if (!keyval || !x) return 0;
  return static_cast<KeyCode>(x->keycode(keyval).value_or(0));
}

GrabPlace grab_place(const std::string& accel) {
  guint keyval = 0;
  GdkModifierType mods{};
  gtk_accelerator_parse(accel.c_str(), &keyval, &mods);
  GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_display_get_default());
  gdk_keymap_map_virtual_modifiers(keymap, &mods);
  GrabPlace place;
  place.modifiers = mods;
  GdkKeymapKey* keys = nullptr;
  gint n_keys = 0;
  if (keyval && gdk_keymap_get_entries_for_keyval(keymap, keyval, &keys, &n_keys)) {
    for (gint i = 0; i < n_keys; ++i)
      if (keys[i].group == 0 && keys[i].level == 0) place.keycodes.push_back(keys[i].keycode);
    g_free(keys);
  }
  std::sort(place.keycodes.begin(), place.keycodes.end());
  return place;
}

// keybinder grabs every key code of a binding four times, so that the hot key works whatever
// the state of Caps Lock and Num Lock: with the binding's modifiers alone, with Lock, with Mod2
// and with both. These are fixed bits, whatever the modifier map says Num Lock is.
constexpr unsigned kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
// The X server's eight modifier bits; GDK's virtual ones (Super's own bit beside Mod4) are
// not part of a grab.
constexpr unsigned kCoreModifiers =
    ShiftMask | LockMask | ControlMask | Mod1Mask | Mod2Mask | Mod3Mask | Mod4Mask | Mod5Mask;

// Lets go of every grab keybinder took for the binding where it was last grabbed.
void ungrab_place(const Binding& b) {
  auto& x = state().x;
  if (!x) return;
  for (guint code : b.place.keycodes) {
    for (unsigned locks : kLockVariants) {
      if (auto r = x->ungrab_key(code, (b.place.modifiers & kCoreModifiers) | locks); !r) {
        std::fprintf(stderr, "[hotkeys] \"%s\": key code %u could not be let go of: %s\n",
                     b.text.c_str(), code, r.error().c_str());
        return;
      }
    }
  }
}

void on_key(const char* keystring, void*);

// keybinder's own regrab (unbind, then bind) for the bindings whose keys have moved; the
// others keep the grabs they hold.
void on_keys_changed(GdkKeymap*, gpointer) {
  struct Moved {
    const std::string* accel;
    Binding* binding;
    GrabPlace now;
  };
  std::vector<Moved> moved;
  for (auto& [accel, b] : state().bindings) {
    GrabPlace now = grab_place(accel);
    if (now != b.place) moved.push_back({&accel, &b, std::move(now)});
  }
  // Every old place is let go of before any binding is grabbed anew: where two hot keys
  // swap keys, letting go of one's old key must not undo the other's new grab.
  for (const auto& m : moved) {
    keybinder_unbind(m.accel->c_str(), on_key);
    ungrab_place(*m.binding);
  }
  for (auto& m : moved) {
    Binding& b = *m.binding;
    if (!keybinder_bind(m.accel->c_str(), on_key, nullptr))
      std::fprintf(stderr, "[hotkeys] \"%s\" could not be grabbed again after a keymap change\n",
                   b.text.c_str());
    b.place = std::move(m.now);
    b.keycode = keycode_of(*m.accel);
    b.down = false;
  }
}

// keybinder connects its keymap handler in keybinder_init and gives no way to reach it; it is
// the handler of the keymap connected between two of ours, since handler ids only grow.
void init_keybinder_keeping_grabs() {
  GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_display_get_default());
  gulong before = g_signal_connect(keymap, "keys-changed", G_CALLBACK(on_keys_changed), nullptr);
  g_signal_handler_disconnect(keymap, before);
  keybinder_init();
  gulong ours = g_signal_connect(keymap, "keys-changed", G_CALLBACK(on_keys_changed), nullptr);
  for (gulong id = before + 1; id < ours; ++id)
    if (g_signal_handler_is_connected(keymap, id)) g_signal_handler_block(keymap, id);
}

void send(const Binding& b, const char* st) {
  shell::call_page_callback(b.window_label, b.callback,
                            shell::json{{"shortcut", b.text}, {"id", b.id}, {"state", st}});
}

void on_key(const char* keystring, void*) {
  auto& s = state();
  auto it = s.bindings.find(keystring);
  if (it == s.bindings.end()) return;
  if (it->second.down) return;  // auto-repeat of a key still held
  it->second.down = true;
  send(it->second, "Pressed");
}

GdkFilterReturn on_root_event(GdkXEvent* gdk_xevent, GdkEvent*, gpointer) {
  auto* xev = static_cast<XEvent*>(gdk_xevent);
  if (xev->type != KeyRelease) return GDK_FILTER_CONTINUE;
  auto& s = state();
  bool checked = false, repeat = false;
  for (auto& [accel, b] : s.bindings) {
    if (!b.down || b.keycode != xev->xkey.keycode) continue;
    if (!checked) {
      checked = true;
      repeat = !s.detectable_repeat && s.x &&
               s.x->release_is_repeat(xev->xkey.keycode, xev->xkey.time);
    }
    if (repeat) break;
    b.down = false;
    send(b, "Released");
  }
  return GDK_FILTER_CONTINUE;
}

VoidResult ensure_initialised() {
  auto& s = state();
  if (s.initialised) return {};
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display))
    return fail("global shortcuts need an X11 display");
  init_keybinder_keeping_grabs();
  // Match key codes and modifiers as pressed: "cooked" matching folds Shift into the key's
  // symbol, so "<Control><Shift>x" would never fire.
  keybinder_set_use_cooked_accelerators(FALSE);
  s.x = platform::x11::Connection::borrow(GDK_DISPLAY_XDISPLAY(display));
  s.detectable_repeat = s.x->set_detectable_auto_repeat(true).value_or(false);
  gdk_window_add_filter(gdk_get_default_root_window(), on_root_event, nullptr);
  s.initialised = true;
  return {};
}

// The list from {shortcuts: [...]} or {shortcut: "..."}.
Result<std::vector<std::string>> shortcut_list(const Invocation& inv) {
  auto a = detail::args(inv);
  auto list = a.opt_text_list("shortcuts");
  if (!list) return fail(list.error());
  if (*list) return std::move(**list);
  auto one = a.opt_text("shortcut");
  if (!one) return fail(one.error());
  if (!*one) return fail(a.missing("shortcuts"));
  return std::vector<std::string>{std::move(**one)};
}

// keybinder lets go of the keys the keymap gives the binding now; the keys it was grabbed on
// are let go of as well, should the keymap have moved them since.
void unbind(const std::string& accel) {
  keybinder_unbind(accel.c_str(), on_key);
  auto& s = state();
  if (auto it = s.bindings.find(accel); it != s.bindings.end()) {
    ungrab_place(it->second);
    s.bindings.erase(it);
  }
}

}  // namespace

Result<std::string> accelerator_to_gtk(std::string_view text) {
  std::vector<std::string_view> tokens;
  size_t start = 0;
  for (;;) {
    size_t plus = text.find('+', start);
    tokens.push_back(trim(text.substr(start, plus == std::string_view::npos ? plus : plus - start)));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (tokens.size() == 1 && tokens[0].empty()) return fail("empty shortcut");
  std::string mods;
  for (size_t i = 0; i + 1 < tokens.size(); ++i) {
    auto m = modifier_name(lower(tokens[i]));
    if (!m)
      return fail("Couldn't recognize \"" + clip_text(tokens[i]) +
                  "\" as a valid modifier for hotkey \"" + clip_text(text) + "\"");
    if (mods.find(*m) == std::string::npos) mods += *m;
  }
  auto key = key_name(tokens.back());
  if (!key)
    return fail("Couldn't recognize \"" + clip_text(tokens.back()) +
                "\" as a valid key for hotkey \"" + clip_text(text) + "\"");
  std::string accel = mods + *key;
  guint keyval = 0;
  GdkModifierType parsed{};
  gtk_accelerator_parse(accel.c_str(), &keyval, &parsed);
  if (keyval == 0)
    return fail("Couldn't recognize \"" + clip_text(tokens.back()) +
                "\" as a valid key for hotkey \"" + clip_text(text) + "\"");
  return accel;
}

VoidResult global_shortcut_detectable_repeat_for_tests(bool on) {
  if (auto r = ensure_initialised(); !r) return r;
  auto now_on = state().x->set_detectable_auto_repeat(on);
  if (!now_on) return fail(now_on.error());
  state().detectable_repeat = *now_on;
  if (*now_on != on) return fail("the X server did not change detectable auto-repeat");
  return {};
}

shell::Plugin global_shortcut_plugin() {
  shell::Plugin p;
  p.area = "global-shortcut";
  p.commands.emplace_back("register", [](Invocation inv) {
    if (auto r = ensure_initialised(); !r) return inv.reply(fail(r.error()));
    auto texts = shortcut_list(inv);
    if (!texts) return inv.reply(fail(texts.error()));
    auto handler = detail::args(inv).raw("handler");
    if (!handler) return inv.reply(fail(handler.error()));
    auto callback_id = read_unsigned(**handler, UINT64_MAX, "u64");
    if (!callback_id) return inv.reply(fail(detail::args(inv).error("handler", callback_id.error())));
    uint64_t callback = *callback_id;

    std::vector<std::pair<std::string, std::string>> wanted;  // (text, accel)
    for (const auto& text : *texts) {
      auto accel = accelerator_to_gtk(text);
      if (!accel) return inv.reply(fail(accel.error()));
      if (state().bindings.count(*accel))
        return inv.reply(fail("Shortcut \"" + clip_text(text) + "\" is already registered"));
      wanted.emplace_back(text, *accel);
    }
    std::vector<std::string> bound;
    for (const auto& [text, accel] : wanted) {
      KeyCode code = keycode_of(accel);
      // keybinder reports a grab the X server refused (another client holds the key).
      if (code == 0 || !keybinder_bind(accel.c_str(), on_key, nullptr)) {
        for (const auto& a : bound) unbind(a);
        return inv.reply(fail("Couldn't register hotkey \"" + clip_text(text) +
                              "\": the key is already taken by another application"));
      }
      auto& s = state();
      s.bindings[accel] =
          Binding{text, s.next_id++, inv.window_label, callback, code, grab_place(accel), false};
      bound.push_back(accel);
    }
    inv.reply(json(nullptr));
  });
  p.commands.emplace_back("unregister", [](Invocation inv) {
    auto texts = shortcut_list(inv);
    if (!texts) return inv.reply(fail(texts.error()));
    std::vector<std::string> accels;
    for (const auto& text : *texts) {
      auto accel = accelerator_to_gtk(text);
      if (!accel) return inv.reply(fail(accel.error()));
      accels.push_back(*accel);
    }
    for (const auto& a : accels)
      if (state().bindings.count(a)) unbind(a);
    inv.reply(json(nullptr));
  });
  p.commands.emplace_back("unregister_all", [](Invocation inv) {
    std::vector<std::string> all;
    for (const auto& [accel, b] : state().bindings) all.push_back(accel);
    for (const auto& a : all) unbind(a);
    inv.reply(json(nullptr));
  });
  p.commands.emplace_back("is_registered", [](Invocation inv) {
    auto text = detail::args(inv).text("shortcut");
    if (!text) return inv.reply(fail(text.error()));
    auto accel = accelerator_to_gtk(*text);
    if (!accel) return inv.reply(fail(accel.error()));
    inv.reply(json(state().bindings.count(*accel) > 0));
  });
  return p;
}

}  // namespace qrv::plugins
