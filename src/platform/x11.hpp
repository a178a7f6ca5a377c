#pragma once
// The X11 layer: one owner of an X display connection per thread, window facts read through it,
// and the one X error handler of the process.
//
// Threads: an Xlib connection is not shared between threads here. A Connection belongs to the
// thread that opened (or borrowed) it; every call on it must come from that thread, and a call
// from another thread fails without touching the connection. A thread that needs X (a capture
// thread, say) opens a Connection of its own. Destroying a Connection is allowed on any thread
// once nothing uses it any more.
//
// Errors: the first Connection made installs a process-wide error handler (XSetErrorHandler)
// and I/O error handler (XSetIOErrorHandler). An X error caused by a call of this layer is
// recorded for the thread that made the call and comes back as the call's error result; it
// never ends the process. A window that vanished between two calls is such an ordinary error.
// Errors on displays this layer does not own, outside its own calls, go on to the handler that
// was installed before ours. That is how GDK keeps working: GDK installs its handler when GTK
// starts and swaps its own in only between gdk_x11_display_error_trap_push and _pop, restoring
// the one it found, so GDK's traps and GDK's fatal handling of its own display stay as they
// were. Because of those swaps the handler is re-installed (if another took its place) whenever
// a Connection is made and at the start of each checked call, and results never rest on the
// handler alone: where Xlib reports failure in a return value, that decides.
//
// A connection whose server went away stays an object you can call: every call then fails with
// "connection to the X server lost" instead of the process exiting.
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/result.hpp"

// Xlib's own type, declared here so this header does not pull in Xlib and its macros.
typedef struct _XDisplay Display;

namespace qrv::platform::x11 {

using WindowId = unsigned long;  // an X window id (XID)

struct Geometry {
  int x = 0;  // the window's top-left corner (inside its border) in root coordinates
  int y = 0;
  unsigned width = 0;
  unsigned height = 0;
  bool operator==(const Geometry&) const = default;
};

// The one rule for which windows are tool windows, for every list of windows the program
// shows: windows that serve another rather than stand for a program of their own (palettes,
// tool bars, docks, menus, splash screens), the ones a task bar leaves out. `types` names the
// window's _NET_WM_WINDOW_TYPE atoms in its order of preference, `states` its _NET_WM_STATE
// atoms. The first type the window-manager standard defines decides, as it does for a window
// manager, which passes over a type of one desktop's own that a window lists before a standard
// fall-back: any but NORMAL and DIALOG makes a tool window. A window that asks to be left out
// of the task bar (_NET_WM_STATE_SKIP_TASKBAR) is one whatever its type.
bool is_tool_window(const std::vector<std::string>& types, const std::vector<std::string>& states);

class Connection {
 public:
  // Opens a connection of our own to `name`, or to $DISPLAY when `name` is empty. The calling
  // thread owns it.
  static Result<Connection> open(const std::string& name = {});
  // Wraps a connection somebody else owns and closes (GDK's display, on GTK's main thread); the
  // calling thread is the one allowed to use the wrapper. The caller keeps `display` open for
  // the wrapper's lifetime.
  static Connection borrow(Display* display);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // The raw connection, for calls this layer does not offer (on the owning thread only; wrap
  // them in checked() when their failure matters).
  Display* display() const;
  std::thread::id owner_thread() const;
  WindowId root() const;

  // Runs `calls`, waits for the server to have handled them, and reports the first X error
  // they caused ("X error BadWindow (invalid Window parameter) in X_GetProperty on 0x...").
  template <class F>
  VoidResult checked(F&& calls) {
    if (auto open = begin_trap(); !open) return open;
    struct Ender {  // ends the trap also when `calls` throws
      Connection* c;
      bool done = false;
      ~Ender() {
        if (!done) (void)c->end_trap();
      }
    } ender{this};
    std::forward<F>(calls)();
    ender.done = true;
    return end_trap();
  }

  // The focused top-level window per the window manager (_NET_ACTIVE_WINDOW); none when no
  // EWMH window manager runs or nothing is active.
  Result<std::optional<WindowId>> active_window();
  // The managed client windows (_NET_CLIENT_LIST) when an EWMH window manager runs. Without one,
  // the viewable children of the root that are not override-redirect; a child that is a frame
  // (it has no WM_STATE but a descendant has) stands for that descendant.
  Result<std::vector<WindowId>> top_level_windows();
  // _NET_WM_NAME (UTF-8), else WM_NAME converted to UTF-8; empty when the window has neither.
  Result<std::string> title(WindowId window);
  // _NET_WM_PID, else the X server's record of the client's process (XRes); an error when
  // neither knows.
  Result<pid_t> pid(WindowId window);
  Result<Geometry> geometry(WindowId window);
  // Mapped with all its ancestors mapped.
  Result<bool> viewable(WindowId window);
  // Viewable, or iconified by the window manager (WM_STATE IconicState): a minimised window
  // still counts as one the user has open.
  Result<bool> shown(WindowId window);
  // Whether the window is a tool window by is_tool_window, from its _NET_WM_WINDOW_TYPE and
  // _NET_WM_STATE.
  Result<bool> tool_window(WindowId window);

  // The key code the keyboard map gives `keysym` (0 when none).
  Result<unsigned> keycode(unsigned long keysym);
  // Lets go of this client's grab of `keycode` with exactly `modifiers` on the root window (a
  // key combination it does not hold is left as it is, also when another client holds it).
  VoidResult ungrab_key(unsigned keycode, unsigned modifiers);
  // Asks for XKB's detectable auto-repeat (no release between repeats while a key is held) or
  // turns it off; returns whether it is on now (never, where the server does not support it).
  Result<bool> set_detectable_auto_repeat(bool on);
  // For a key release just read, with detectable auto-repeat off: whether it belongs to an
  // auto-repeat (the server sends a release and, right behind it, a press of the same key)
  // rather than to the key coming up. May wait for one round trip to the server.
  bool release_is_repeat(unsigned keycode, unsigned long time);

 private:
  struct State;
  explicit Connection(std::unique_ptr<State> state);
  VoidResult begin_trap();
  VoidResult end_trap();
  VoidResult usable() const;
  Result<std::optional<WindowId>> live_wm_check();

  std::unique_ptr<State> state_;
};

}  // namespace qrv::platform::x11
