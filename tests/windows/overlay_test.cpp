/*
 * Checks two conversions from double to whole coordinates, both cutting toward zero and giving 0
 * for NaN: one saturates at the 32-bit signed limits, the other at the 16-bit ones.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "windows/overlay.hpp"

namespace {

TEST(OverlayPosition, ConversionTruncatesAndSaturates) {
  using qrv::windows::to_i32;
  EXPECT_EQ(to_i32(100.9), 100);
  EXPECT_EQ(to_i32(-50.7), -50);
  EXPECT_EQ(to_i32(3000000000.0), 2147483647);
  // Written as a subtraction because 2147483648 does not fit a 32-bit int.
  EXPECT_EQ(to_i32(-3000000000.0), -2147483647 - 1);
  EXPECT_EQ(to_i32(std::nan("")), 0);
  EXPECT_EQ(to_i32(1e300), 2147483647);
}

TEST(OverlayPosition, PositionsAreHeldToWhatXCanPlace) {
  using qrv::windows::to_window_position;
  // For example, 65636 is 65536 + 100, so its low 16 bits alone would give 100, not 32767.
  struct Case {
    double given;
    int32_t placed;
  } cases[] = {
      {100.9, 100},           {-50.7, -50},          {0.0, 0},
      {32767.0, 32767},       {32767.9, 32767},      {32768.0, 32767},
      {-32768.0, -32768},     {-32768.9, -32768},    {-32769.0, -32768},
      // Values whose low 16 bits are small: cut to 16 bits they would land near the origin.
      {65636.0, 32767},       {-65436.0, -32768},    {3000000000.0, 32767},
      {-3000000000.0, -32768}, {1e300, 32767},       {-1e300, -32768},
      {std::nan(""), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(to_window_position(c.given), c.placed) << c.given;
}

}  // namespace
