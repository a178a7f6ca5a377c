#pragma once
// The windows of other programs that a user could pick as a game window.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace qrv::screen {

struct WindowInfo {
  int64_t id = 0;     // the X window id; the windowId of an OCR session or a snapshot
  std::string title;  // as the window reports it, untrimmed
};

nlohmann::ordered_json to_json(const WindowInfo& w);

// Visible top-level windows of other processes that are not tool windows and whose title is
// not blank, in the window manager's order (the stacking order without one). Any thread: it
// uses a display connection of its own.
Result<std::vector<WindowInfo>> list_windows();

}  // namespace qrv::screen
