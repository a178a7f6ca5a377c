#pragma once
// Showing, hiding and moving the overlay window; positions are physical pixels.
#include <cstdint>
#include <optional>

#include "common/result.hpp"

namespace qrv::windows {

// Truncates toward zero and saturates to the i32 range; NaN becomes 0.
int32_t to_i32(double v);

VoidResult show_overlay(std::optional<double> x, std::optional<double> y);
VoidResult hide_overlay();
VoidResult move_overlay(double x, double y);

}  // namespace qrv::windows
