/*
 * Turns floating-point coordinates into window positions and applies them to the "overlay" window,
 * looked up afresh on each call; showing fails when it is missing, while hiding and moving then
 * succeed and do nothing.
 */
#include "windows/overlay.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "shell/shell.hpp"

namespace qrv::windows {

int32_t to_i32(double v) {
  // The range checks come before the cast, since casting NaN or an out-of-range double is
  // undefined behaviour.
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  if (v >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(std::trunc(v));
}

int32_t to_window_position(double v) {
  return std::clamp<int32_t>(to_i32(v), std::numeric_limits<int16_t>::min(),
                             std::numeric_limits<int16_t>::max());
}

VoidResult show_overlay(std::optional<double> x, std::optional<double> y) {
  auto w = shell::get_window("overlay");
  if (!w) return fail("Overlay window not found");
  // A lone coordinate is ignored, and a failed move returns before the window is shown.
  if (x && y)
    if (auto r = shell::set_position(*w, to_window_position(*x), to_window_position(*y)); !r) return r;
  return shell::show(*w);
}

VoidResult hide_overlay() {
  auto w = shell::get_window("overlay");
  if (!w) return {};
  return shell::hide(*w);
}

VoidResult move_overlay(double x, double y) {
  auto w = shell::get_window("overlay");
  if (!w) return {};
  return shell::set_position(*w, to_window_position(x), to_window_position(y));
}

}  // namespace qrv::windows
