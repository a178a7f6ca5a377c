#include "screen/window_list.hpp"

#include <unistd.h>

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
  std::vector<WindowInfo> out;
  for (x11::WindowId w : *windows) {
    // A window can vanish at any point of this walk; it is then simply not listed.
    auto viewable = x.viewable(w);
    if (!viewable || !*viewable) continue;
    if (auto pid = x.pid(w); pid && *pid == self) continue;
    if (!x.geometry(w)) continue;
    // Tool windows (palettes, tool bars) are not windows a user picks as a game window.
    if (auto tool = x.tool_window(w); !tool || *tool) continue;
    auto title = x.title(w);
    if (!title || !is_valid_utf8(*title) || trim_unicode_ws(*title).empty()) continue;
    out.push_back(WindowInfo{static_cast<int64_t>(w), std::move(*title)});
  }
  return out;
}

}  // namespace qrv::screen
