#include "windows/overlay.hpp"

#include <cmath>
#include <limits>

#include "shell/shell.hpp"

namespace qrv::windows {

int32_t to_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  if (v >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(std::trunc(v));
}

VoidResult show_overlay(std::optional<double> x, std::optional<double> y) {
  auto w = shell::get_window("overlay");
  if (!w) return fail("Overlay window not found");
  if (x && y)
    if (auto r = shell::set_position(*w, to_i32(*x), to_i32(*y)); !r) return r;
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
  return shell::set_position(*w, to_i32(x), to_i32(y));
}

}  // namespace qrv::windows
