// The title of the focused window, which names the game a line most likely came from.
#include <optional>

#include "capture/capture.hpp"
#include "capture/internal.hpp"
#include "capture/utf.hpp"
#include "common/strings.hpp"

namespace qrv::capture {

namespace detail {

namespace {
// Xlib connections are not shared between threads, and the emitter runs on several.
thread_local std::optional<platform::x11::Connection> t_connection;
}  // namespace

Result<platform::x11::Connection*> thread_x11() {
  if (!t_connection) {
    auto opened = platform::x11::Connection::open();
    if (!opened) return fail(opened.error());
    t_connection.emplace(std::move(*opened));
  }
  return &*t_connection;
}

void drop_thread_x11() { t_connection.reset(); }

}  // namespace detail

std::optional<std::string> foreground_window_title() {
  auto connection = detail::thread_x11();
  if (!connection) return std::nullopt;
  platform::x11::Connection* x = *connection;
  auto active = x->active_window();
  if (!active) {
    // Reading the root's property fails only when the connection is no good: open a fresh one
    // next time (the server may have come back).
    detail::drop_thread_x11();
    return std::nullopt;
  }
  if (!*active) return std::nullopt;
  auto title = x->title(**active);
  if (!title) return std::nullopt;  // the window went away meanwhile
  // A title is read into 512 UTF-16 units on the system this mirrors: at most 511 of them.
  std::string cut;
  size_t units = 0;
  for_each_scalar(*title, [&](char32_t c) {
    units += c >= 0x10000 ? 2 : 1;
    if (units <= 511) append_utf8(cut, c);
  });
  std::string_view trimmed = trim_unicode_ws(cut);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace qrv::capture
