/*
 * Checks the list built from raw monitors: fallback names, which entry is marked primary and the
 * JSON text. Comparing the dumped string pins the key order too.
 */
#include <gtest/gtest.h>

#include "screen/monitors.hpp"

using qrv::screen::build_monitor_list;
using qrv::screen::RawMonitor;

TEST(MonitorList, NamesPrimaryAndKeyOrder) {
  std::vector<RawMonitor> mons = {
      {std::nullopt, 0, 0, 1920, 1080, 1.0},
      {std::string("DELL U2720Q"), -2560, 0, 2560, 1440, 2.0},
      {std::nullopt, -2560, 0, 800, 600, 1.0},  // same position as the second
  };
  auto none = build_monitor_list(mons, std::nullopt);
  EXPECT_EQ(none[0].name, "Monitor 0");
  EXPECT_EQ(none[2].name, "Monitor 2");
  EXPECT_TRUE(none[0].is_primary);
  EXPECT_FALSE(none[1].is_primary);

  // The given primary matches on x and y alone, so both entries at -2560,0 are marked although
  // their sizes and scales differ.
  auto with = build_monitor_list(mons, mons[1]);
  EXPECT_FALSE(with[0].is_primary);
  EXPECT_TRUE(with[1].is_primary);
  EXPECT_TRUE(with[2].is_primary);  // only the position is compared
  EXPECT_EQ(qrv::screen::to_json(with[1]).dump(),
            R"({"index":1,"name":"DELL U2720Q","x":-2560,"y":0,"width":2560,"height":1440,"scale_factor":2.0,"is_primary":true})");
  EXPECT_TRUE(build_monitor_list({}, std::nullopt).empty());
}
