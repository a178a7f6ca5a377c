#include "screen/window_list.hpp"

#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <optional>

#include "common/strings.hpp"
#include "platform/x11.hpp"

namespace qrv::screen {

namespace x11 = platform::x11;

nlohmann::ordered_json to_json(const WindowInfo& w) {
  nlohmann::ordered_json out;
  out["id"] = w.id;
  out["title"] = w.title;
  return out;
}

namespace {

struct ToolTypes {
  Atom type = 0, utility = 0, toolbar = 0;
};

ToolTypes tool_types(x11::Connection& x) {
  Display* d = x.display();
  return {XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XInternAtom(d, "_NET_WM_WINDOW_TYPE_UTILITY", False),
          XInternAtom(d, "_NET_WM_WINDOW_TYPE_TOOLBAR", False)};
}

// Tool windows (palettes, tool bars) are not windows a user picks as a game window.
bool is_tool_window(x11::Connection& x, const ToolTypes& types, x11::WindowId window) {
  Display* d = x.display();
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  int status = BadImplementation;
  auto r = x.checked([&] {
    status = XGetWindowProperty(d, window, types.type, 0, 32, False, XA_ATOM, &actual, &format, &count, &after, &data);
  });
  bool tool = false;
  if (r && status == Success && data && format == 32 && actual == XA_ATOM) {
    const auto* atoms = reinterpret_cast<const Atom*>(data);
    for (unsigned long i = 0; i < count; ++i) tool = tool || atoms[i] == types.utility || atoms[i] == types.toolbar;
  }
  if (data) XFree(data);
  return tool;
}

// The main thread asks often; one connection for it is kept open.
Result<x11::Connection*> thread_connection() {
  thread_local std::optional<x11::Connection> conn;
  if (conn) {
    if (auto probe = conn->checked([] {}); !probe) conn.reset();  // the server went away
  }
  if (!conn) {
    auto opened = x11::Connection::open();
    if (!opened) return fail(opened.error());
    conn.emplace(std::move(*opened));
  }
  return &*conn;
}

}  // namespace

Result<std::vector<WindowInfo>> list_windows() {
  auto conn = thread_connection();
  if (!conn) return fail("window enumeration failed: " + conn.error());
  x11::Connection& x = **conn;
  auto windows = x.top_level_windows();
  if (!windows) return fail("window enumeration failed: " + windows.error());
  const pid_t self = getpid();
  const ToolTypes types = tool_types(x);
  std::vector<WindowInfo> out;
  for (x11::WindowId w : *windows) {
    // A window can vanish at any point of this walk; it is then simply not listed.
    auto viewable = x.viewable(w);
    if (!viewable || !*viewable) continue;
    if (auto pid = x.pid(w); pid && *pid == self) continue;
    if (!x.geometry(w)) continue;
    if (is_tool_window(x, types, w)) continue;
    auto title = x.title(w);
    if (!title || !is_valid_utf8(*title) || trim_unicode_ws(*title).empty()) continue;
    out.push_back(WindowInfo{static_cast<int64_t>(w), std::move(*title)});
  }
  return out;
}

}  // namespace qrv::screen
