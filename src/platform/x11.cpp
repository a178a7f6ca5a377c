#include "platform/x11.hpp"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>

#include "common/strings.hpp"

namespace qrv::platform::x11 {
namespace {

struct ErrorRecord {
  unsigned char error_code = 0;
  unsigned char request_code = 0;
  unsigned char minor_code = 0;
  unsigned long resource = 0;
};

struct TrapFrame {
  unsigned long first_serial = 0;
  std::optional<ErrorRecord> error;
};

// What the process-wide handlers reach; Connection::State adds nothing but its name.
struct StateData {
  Display* display = nullptr;
  bool owned = false;
  std::thread::id thread;
  std::vector<TrapFrame> traps;       // open checked calls, innermost last
  std::optional<ErrorRecord> stray;   // an error on our own connection outside checked calls
  std::atomic<bool> lost{false};      // the I/O handler saw the connection die
  std::map<std::string, Atom> atoms;  // interned names
};

// Connections with a checked call open on this thread. The error handler runs on the thread
// that reads the server's reply, which for a checked call is the thread that made it.
thread_local std::vector<StateData*> t_trapping;

std::mutex g_mu;  // guards what follows
XErrorHandler g_previous_error = nullptr;
XIOErrorHandler g_previous_io = nullptr;
std::map<Display*, StateData*> g_owned;

StateData* owned_state(Display* display) {
  auto it = g_owned.find(display);
  return it == g_owned.end() ? nullptr : it->second;
}

int on_x_error(Display* display, XErrorEvent* event) {
  ErrorRecord record{event->error_code, event->request_code, event->minor_code,
                     event->resourceid};
  for (auto it = t_trapping.rbegin(); it != t_trapping.rend(); ++it) {
    StateData* s = *it;
    if (s->display != display || s->traps.empty()) continue;
    TrapFrame& frame = s->traps.back();
    // An earlier request of the connection's other user (GDK) is not ours to swallow.
    if (event->serial < frame.first_serial) break;
    if (!frame.error) frame.error = record;
    return 0;
  }
  XErrorHandler previous;
  {
    std::lock_guard lock(g_mu);
    if (StateData* s = owned_state(display)) {
      s->stray = record;
      return 0;
    }
    previous = g_previous_error;
  }
  return previous ? previous(display, event) : 0;
}

int on_io_error(Display* display) {
  XIOErrorHandler previous;
  {
    std::lock_guard lock(g_mu);
    if (StateData* s = owned_state(display)) {
      s->lost = true;
      return 0;  // then Xlib calls the display's exit handler, which for ours returns too
    }
    previous = g_previous_io;
  }
  return previous ? previous(display) : 0;
}

void keep_running(Display*, void*) {}

void install_handlers() {
  std::lock_guard lock(g_mu);
  XErrorHandler error = XSetErrorHandler(on_x_error);
  if (error != on_x_error) g_previous_error = error;
  XIOErrorHandler io = XSetIOErrorHandler(on_io_error);
  if (io != on_io_error) g_previous_io = io;
}

std::string hex(unsigned long id) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%lx", id);
  return buf;
}

std::string describe(Display* display, const ErrorRecord& e) {
  // Xlib loads its error-text database on first use without a lock of its own: two threads
  // describing their first error at once free the same buffer twice.
  static std::mutex database_mutex;
  std::lock_guard lock(database_mutex);
  char text[256] = "";
  XGetErrorText(display, e.error_code, text, sizeof text);
  std::string request = std::to_string(e.request_code);
  char name[128] = "";
  XGetErrorDatabaseText(display, "XRequest", request.c_str(), "", name, sizeof name);
  if (name[0] == '\0') request = "request " + request + "." + std::to_string(e.minor_code);
  else request = name;
  return "X error " + std::string(text) + " in " + request + " on " + hex(e.resource);
}

struct Property {
  Atom type = 0;
  int format = 0;
  unsigned long items = 0;
  std::vector<unsigned char> bytes;  // format 32 items are longs, as Xlib hands them out
  std::vector<unsigned long> longs() const {
    std::vector<unsigned long> out(items);
    // An empty property has no buffer at all, and memcpy may not be handed a null pointer.
    if (items == 0) return out;
    if (format == 32 && bytes.size() >= items * sizeof(long))
      std::memcpy(out.data(), bytes.data(), items * sizeof(long));
    else
      out.clear();
    return out;
  }
};

}  // namespace

struct Connection::State : StateData {};

Connection::Connection(std::unique_ptr<State> state) : state_(std::move(state)) {}
Connection::Connection(Connection&&) noexcept = default;

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    Connection dying(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

Connection::~Connection() {
  if (!state_ || !state_->owned) return;
  Display* display = state_->display;
  XCloseDisplay(display);
  // Only now: errors flushed out while closing still find their owner. Another thread may
  // meanwhile have been given the same address for a new connection.
  std::lock_guard lock(g_mu);
  auto it = g_owned.find(display);
  if (it != g_owned.end() && it->second == state_.get()) g_owned.erase(it);
}

Result<Connection> Connection::open(const std::string& name) {
  install_handlers();
  Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!display) {
    const char* shown = name.empty() ? std::getenv("DISPLAY") : name.c_str();
    if (!shown || !*shown) return fail("cannot open the X display (DISPLAY is not set)");
    return fail("cannot open the X display \"" + std::string(shown) + "\"");
  }
  auto state = std::make_unique<State>();
  state->display = display;
  state->owned = true;
  state->thread = std::this_thread::get_id();
  {
    std::lock_guard lock(g_mu);
    g_owned[display] = state.get();
  }
  XSetIOErrorExitHandler(display, keep_running, nullptr);
  return Connection(std::move(state));
}

Connection Connection::borrow(Display* display) {
  install_handlers();
  auto state = std::make_unique<State>();
  state->display = display;
  state->thread = std::this_thread::get_id();
  return Connection(std::move(state));
}

Display* Connection::display() const { return state_ ? state_->display : nullptr; }
std::thread::id Connection::owner_thread() const {
  return state_ ? state_->thread : std::thread::id();
}
WindowId Connection::root() const { return state_ ? DefaultRootWindow(state_->display) : 0; }

VoidResult Connection::usable() const {
  if (!state_ || !state_->display) return fail("no X connection");
  if (state_->thread != std::this_thread::get_id())
    return fail("an X connection is used only on the thread that opened it");
  if (state_->lost) return fail("connection to the X server lost");
  return {};
}

VoidResult Connection::begin_trap() {
  if (auto u = usable(); !u) return u;
  install_handlers();  // GDK's traps swap handlers; make sure ours is the one in place
  state_->traps.push_back(TrapFrame{NextRequest(state_->display), std::nullopt});
  t_trapping.push_back(state_.get());
  return {};
}

VoidResult Connection::end_trap() {
  if (!state_->lost) XSync(state_->display, False);
  TrapFrame frame = std::move(state_->traps.back());
  state_->traps.pop_back();
  for (auto it = t_trapping.rbegin(); it != t_trapping.rend(); ++it)
    if (*it == state_.get()) {
      t_trapping.erase(std::next(it).base());
      break;
    }
  if (state_->lost) return fail("connection to the X server lost");
  if (frame.error) return fail(describe(state_->display, *frame.error));
  return {};
}

namespace {

// Reads a property whole. None when the window lacks it; an error when the window is gone.
Result<std::optional<Property>> read_property(Connection& c, WindowId window, Atom property) {
  Property p;
  int status = Success;
  auto r = c.checked([&] {
    unsigned char* data = nullptr;
    unsigned long after = 0;
    status = XGetWindowProperty(c.display(), window, property, 0, LONG_MAX / 4, False,
                                AnyPropertyType, &p.type, &p.format, &p.items, &after, &data);
    if (status == Success && data) {
      size_t unit = p.format == 32 ? sizeof(long) : static_cast<size_t>(p.format / 8);
      p.bytes.assign(data, data + p.items * unit);
    }
    if (data) XFree(data);
  });
  if (!r) return fail(r.error());
  if (status != Success) return fail("cannot read a property of window " + hex(window));
  if (p.type == None) return std::optional<Property>();
  return std::optional<Property>(std::move(p));
}

Atom atom(Connection& c, StateData& s, const char* name) {
  auto it = s.atoms.find(name);
  if (it != s.atoms.end()) return it->second;
  Atom a = XInternAtom(c.display(), name, False);
  s.atoms[name] = a;
  return a;
}

std::optional<WindowId> single_window(const std::optional<Property>& p) {
  if (!p || p->type != XA_WINDOW) return std::nullopt;
  auto ids = p->longs();
  if (ids.empty() || ids[0] == 0) return std::nullopt;
  return ids[0];
}

}  // namespace

// EWMH's proof that a window manager runs: the root names a window that names itself. A
// manager that has gone leaves the root's properties behind, pointing at a window that is gone.
Result<std::optional<WindowId>> Connection::live_wm_check() {
  Atom check = atom(*this, *state_, "_NET_SUPPORTING_WM_CHECK");
  auto on_root = read_property(*this, root(), check);
  if (!on_root) return fail(on_root.error());
  auto wm = single_window(*on_root);
  if (!wm) return std::optional<WindowId>();
  auto on_wm = read_property(*this, *wm, check);
  if (!on_wm) {
    if (auto u = usable(); !u) return fail(u.error());
    return std::optional<WindowId>();  // the window is gone: so is the manager
  }
  if (single_window(*on_wm) != wm) return std::optional<WindowId>();
  return wm;
}

Result<std::optional<WindowId>> Connection::active_window() {
  if (auto u = usable(); !u) return fail(u.error());
  auto wm = live_wm_check();
  if (!wm) return fail(wm.error());
  if (!*wm) return std::optional<WindowId>();
  auto p = read_property(*this, root(), atom(*this, *state_, "_NET_ACTIVE_WINDOW"));
  if (!p) return fail(p.error());
  return single_window(*p);
}

Result<std::vector<WindowId>> Connection::top_level_windows() {
  if (auto u = usable(); !u) return fail(u.error());
  auto wm = live_wm_check();
  if (!wm) return fail(wm.error());
  if (*wm) {
    auto p = read_property(*this, root(), atom(*this, *state_, "_NET_CLIENT_LIST"));
    if (!p) return fail(p.error());
    if (*p && (*p)->type == XA_WINDOW) return (*p)->longs();
  }

  // No manager keeps a list: walk the tree. Children that vanish meanwhile are left out.
  Display* d = state_->display;
  Atom wm_state = atom(*this, *state_, "WM_STATE");
  auto children_of = [&](WindowId w) {
    std::vector<WindowId> out;
    (void)checked([&] {
      Window root_return = 0, parent = 0;
      Window* children = nullptr;
      unsigned count = 0;
      if (XQueryTree(d, w, &root_return, &parent, &children, &count) && children)
        out.assign(children, children + count);
      if (children) XFree(children);
    });
    return out;
  };
  auto has_wm_state = [&](WindowId w) {
    auto p = read_property(*this, w, wm_state);
    return p && *p;
  };
  // A frame holds its client a level or two down; a breadth-first search finds it.
  auto client_below = [&](WindowId frame) -> std::optional<WindowId> {
    std::vector<WindowId> level = children_of(frame);
    for (int depth = 0; depth < 4 && !level.empty(); ++depth) {
      std::vector<WindowId> next;
      for (WindowId w : level) {
        if (has_wm_state(w)) return w;
        auto below = children_of(w);
        next.insert(next.end(), below.begin(), below.end());
      }
      level = std::move(next);
    }
    return std::nullopt;
  };

  std::vector<WindowId> out;
  for (WindowId child : children_of(root())) {
    XWindowAttributes attributes{};
    Status ok = 0;
    if (!checked([&] { ok = XGetWindowAttributes(d, child, &attributes); }) || !ok) continue;
    if (attributes.override_redirect || attributes.map_state != IsViewable) continue;
    if (has_wm_state(child)) {
      out.push_back(child);
    } else if (auto client = client_below(child)) {
      out.push_back(*client);
    } else {
      out.push_back(child);
    }
  }
  if (auto u = usable(); !u) return fail(u.error());
  return out;
}

Result<std::string> Connection::title(WindowId window) {
  if (auto u = usable(); !u) return fail(u.error());
  Atom utf8 = atom(*this, *state_, "UTF8_STRING");
  auto net = read_property(*this, window, atom(*this, *state_, "_NET_WM_NAME"));
  if (!net) return fail(net.error());
  if (*net && (*net)->type == utf8 && (*net)->format == 8)
    return std::string((*net)->bytes.begin(), (*net)->bytes.end());

  auto legacy = read_property(*this, window, XA_WM_NAME);
  if (!legacy) return fail(legacy.error());
  if (!*legacy || (*legacy)->format != 8) return std::string();
  const Property& p = **legacy;
  std::string_view bytes(reinterpret_cast<const char*>(p.bytes.data()), p.bytes.size());
  if (p.type == XA_STRING) return latin1_to_utf8(bytes);
  if (p.type == utf8) return std::string(bytes);

  // Compound text and other encodings: Xlib converts them.
  std::vector<unsigned char> value(p.bytes);
  value.push_back(0);
  XTextProperty text{value.data(), p.type, p.format, p.items};
  char** list = nullptr;
  int count = 0;
  int status = Xutf8TextPropertyToTextList(state_->display, &text, &list, &count);
  if (status < 0 || !list) {
    char* name = XGetAtomName(state_->display, p.type);
    std::string encoding = name ? name : "?";
    if (name) XFree(name);
    return fail("the title of window " + hex(window) + " is in an encoding that cannot be read (" +
                encoding + ")");
  }
  std::string out;
  for (int i = 0; i < count; ++i) out += list[i];
  XFreeStringList(list);
  return out;
}

Result<pid_t> Connection::pid(WindowId window) {
  if (auto u = usable(); !u) return fail(u.error());
  auto p = read_property(*this, window, atom(*this, *state_, "_NET_WM_PID"));
  if (!p) return fail(p.error());
  if (*p && (*p)->type == XA_CARDINAL) {
    auto values = (*p)->longs();
    if (!values.empty() && values[0] > 0 && values[0] <= static_cast<unsigned long>(INT_MAX))
      return static_cast<pid_t>(values[0]);
  }

  Display* d = state_->display;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  bool have_xres = XResQueryExtension(d, &event_base, &error_base) &&
                   XResQueryVersion(d, &major, &minor) && (major > 1 || (major == 1 && minor >= 2));
  pid_t found = -1;
  if (have_xres) {
    XResClientIdSpec wanted{window, XRES_CLIENT_ID_PID_MASK};
    auto r = checked([&] {
      long count = 0;
      XResClientIdValue* values = nullptr;
      if (XResQueryClientIds(d, 1, &wanted, &count, &values) == Success) {
        for (long i = 0; i < count && found <= 0; ++i)
          found = XResGetClientPid(&values[i]);  // -1 for a value that carries no pid
      }
      if (values) XResClientIdsDestroy(count, values);
    });
    if (!r) return fail(r.error());
  }
  if (found > 0) return found;
  return fail("the process of window " + hex(window) +
              " is unknown: it has no _NET_WM_PID and the X server does not know its client's "
              "process");
}

Result<Geometry> Connection::geometry(WindowId window) {
  if (auto u = usable(); !u) return fail(u.error());
  XWindowAttributes attributes{};
  Status ok = 0;
  Bool same_screen = False;
  Geometry g;
  auto r = checked([&] {
    ok = XGetWindowAttributes(state_->display, window, &attributes);
    if (!ok) return;
    Window child = 0;
    same_screen = XTranslateCoordinates(state_->display, window, attributes.root, 0, 0, &g.x,
                                        &g.y, &child);
  });
  if (!r) return fail(r.error());
  if (!ok || !same_screen) return fail("cannot read the geometry of window " + hex(window));
  g.width = static_cast<unsigned>(attributes.width);
  g.height = static_cast<unsigned>(attributes.height);
  return g;
}

Result<bool> Connection::viewable(WindowId window) {
  if (auto u = usable(); !u) return fail(u.error());
  XWindowAttributes attributes{};
  Status ok = 0;
  auto r = checked([&] { ok = XGetWindowAttributes(state_->display, window, &attributes); });
  if (!r) return fail(r.error());
  if (!ok) return fail("cannot read the attributes of window " + hex(window));
  return attributes.map_state == IsViewable;
}

Result<bool> Connection::shown(WindowId window) {
  auto v = viewable(window);
  if (!v || *v) return v;
  auto p = read_property(*this, window, atom(*this, *state_, "WM_STATE"));
  if (!p) return fail(p.error());
  if (!*p || (*p)->format != 32) return false;
  auto values = (*p)->longs();
  return !values.empty() && values[0] == IconicState;
}

namespace {

constexpr const char* kNormalType = "_NET_WM_WINDOW_TYPE_NORMAL";
constexpr const char* kDialogType = "_NET_WM_WINDOW_TYPE_DIALOG";
constexpr const char* kSkipTaskbar = "_NET_WM_STATE_SKIP_TASKBAR";

// The window types the window-manager standard defines.
constexpr const char* kStandardTypes[] = {
    "_NET_WM_WINDOW_TYPE_DESKTOP",      "_NET_WM_WINDOW_TYPE_DOCK",
    "_NET_WM_WINDOW_TYPE_TOOLBAR",      "_NET_WM_WINDOW_TYPE_MENU",
    "_NET_WM_WINDOW_TYPE_UTILITY",      "_NET_WM_WINDOW_TYPE_SPLASH",
    kDialogType,                        "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU",
    "_NET_WM_WINDOW_TYPE_POPUP_MENU",   "_NET_WM_WINDOW_TYPE_TOOLTIP",
    "_NET_WM_WINDOW_TYPE_NOTIFICATION", "_NET_WM_WINDOW_TYPE_COMBO",
    "_NET_WM_WINDOW_TYPE_DND",          kNormalType,
};
constexpr const char* kStatesLookedAt[] = {kSkipTaskbar};

}  // namespace

bool is_tool_window(const std::vector<std::string>& types, const std::vector<std::string>& states) {
  if (std::find(states.begin(), states.end(), kSkipTaskbar) != states.end()) return true;
  for (const auto& type : types) {
    bool standard = std::any_of(std::begin(kStandardTypes), std::end(kStandardTypes),
                                [&](const char* known) { return type == known; });
    if (standard) return type != kNormalType && type != kDialogType;
  }
  return false;
}

Result<bool> Connection::tool_window(WindowId window) {
  if (auto u = usable(); !u) return fail(u.error());
  // Only the names the rule looks at are told apart; any other atom stays nameless, which
  // spares a round trip to the server for each.
  auto names = [&](const std::optional<Property>& p, const auto& known) {
    std::vector<std::string> out;
    if (!p || p->type != XA_ATOM) return out;
    for (unsigned long listed : p->longs()) {
      std::string name;
      for (const char* k : known)
        if (listed == atom(*this, *state_, k)) name = k;
      out.push_back(std::move(name));
    }
    return out;
  };
  auto types = read_property(*this, window, atom(*this, *state_, "_NET_WM_WINDOW_TYPE"));
  if (!types) return fail(types.error());
  auto states = read_property(*this, window, atom(*this, *state_, "_NET_WM_STATE"));
  if (!states) return fail(states.error());
  return is_tool_window(names(*types, kStandardTypes), names(*states, kStatesLookedAt));
}

Result<unsigned> Connection::keycode(unsigned long keysym) {
  if (auto u = usable(); !u) return fail(u.error());
  return static_cast<unsigned>(XKeysymToKeycode(state_->display, keysym));
}

VoidResult Connection::ungrab_key(unsigned keycode, unsigned modifiers) {
  if (auto u = usable(); !u) return u;
  return checked([&] { XUngrabKey(state_->display, static_cast<int>(keycode), modifiers, root()); });
}

Result<bool> Connection::set_detectable_auto_repeat(bool on) {
  if (auto u = usable(); !u) return fail(u.error());
  Bool supported = False, now_on = False;
  auto r = checked([&] {
    now_on = XkbSetDetectableAutoRepeat(state_->display, on ? True : False, &supported);
  });
  if (!r) return fail(r.error());
  return supported == True && now_on == True;
}

bool Connection::release_is_repeat(unsigned keycode, unsigned long time) {
  if (!usable()) return false;
  Display* d = state_->display;
  // The two events of a repeat are made together, but their time stamps are taken one after
  // the other and can differ by a millisecond or so under load. Nobody presses a key again
  // that fast.
  constexpr unsigned long kSlackMs = 5;
  auto press_follows = [&] {
    if (XEventsQueued(d, QueuedAlready) == 0) return false;
    XEvent next;
    XPeekEvent(d, &next);
    return next.type == KeyPress && next.xkey.keycode == keycode &&
           next.xkey.time - time <= kSlackMs;
  };
  if (press_follows()) return true;
  // The press may not have been read yet. Once the server has answered a request made now,
  // every event it sent before, that press included, has been read. Asking the server whether
  // the key is down instead would race with a real release that came meanwhile.
  if (!checked([] {})) return false;
  return press_follows();
}

}  // namespace qrv::platform::x11
