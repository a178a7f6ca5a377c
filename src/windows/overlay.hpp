#pragma once
// Showing, hiding and moving the overlay window; positions are physical pixels.
#include <cstdint>
#include <optional>

#include "common/result.hpp"

namespace qrv::windows {

// Truncates toward zero and saturates to the i32 range; NaN becomes 0.
int32_t to_i32(double v);

// A position the X server can place a window at: to_i32, then held to X's signed 16-bit window
// coordinates. X keeps only the low 16 bits of a larger one, which could land the window
// anywhere (3000000000 saturates to 2147483647, which X reads as -1).
int32_t to_window_position(double v);

VoidResult show_overlay(std::optional<double> x, std::optional<double> y);
VoidResult hide_overlay();
VoidResult move_overlay(double x, double y);

}  // namespace qrv::windows
