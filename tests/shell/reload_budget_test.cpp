// How many times a window's page is loaded again after its web process died.
#include <chrono>

#include <gtest/gtest.h>

#include "shell/reload_budget.hpp"

namespace {

using qrv::shell::detail::ReloadBudget;
using namespace std::chrono_literals;

TEST(ReloadBudget, RefusesTheFourthWithinAMinuteAndEveryOneAfter) {
  ReloadBudget b(3, 60s);
  const auto t0 = ReloadBudget::Clock::time_point{} + 1000s;
  EXPECT_TRUE(b.take(t0));
  EXPECT_TRUE(b.take(t0 + 10s));
  EXPECT_TRUE(b.take(t0 + 59s));
  EXPECT_FALSE(b.take(t0 + 59s + 999ms));
  // Left as it is: a quiet minute later it is still not loaded again.
  EXPECT_FALSE(b.take(t0 + 300s));
}

TEST(ReloadBudget, DeathsFurtherApartThanTheWindowAreReloadedEveryTime) {
  ReloadBudget b(3, 60s);
  auto t = ReloadBudget::Clock::time_point{} + 1000s;
  for (int i = 0; i < 20; ++i, t += 21s) EXPECT_TRUE(b.take(t)) << "death " << i;
}

TEST(ReloadBudget, OnlyTheLastMinuteCounts) {
  ReloadBudget b(3, 60s);
  const auto t0 = ReloadBudget::Clock::time_point{} + 1000s;
  EXPECT_TRUE(b.take(t0));
  EXPECT_TRUE(b.take(t0 + 1s));
  EXPECT_TRUE(b.take(t0 + 2s));
  // The first has left the minute: one more may go, not two.
  EXPECT_TRUE(b.take(t0 + 60s));
  EXPECT_FALSE(b.take(t0 + 60s + 500ms));
}

}  // namespace
