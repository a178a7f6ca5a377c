#include <cmath>

#include <gtest/gtest.h>

#include "windows/overlay.hpp"

namespace {

TEST(OverlayPosition, ConversionTruncatesAndSaturates) {
  using qrv::windows::to_i32;
  EXPECT_EQ(to_i32(100.9), 100);
  EXPECT_EQ(to_i32(-50.7), -50);
  EXPECT_EQ(to_i32(3000000000.0), 2147483647);
  EXPECT_EQ(to_i32(-3000000000.0), -2147483647 - 1);
  EXPECT_EQ(to_i32(std::nan("")), 0);
  EXPECT_EQ(to_i32(1e300), 2147483647);
}

}  // namespace
