#pragma once
// Monitor listing for overlay placement and screen recording.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace qrv::screen {

struct MonitorInfo {
  uint32_t index = 0;
  std::string name;
  int32_t x = 0, y = 0;
  uint32_t width = 0, height = 0;
  double scale_factor = 1.0;
  bool is_primary = false;
};

nlohmann::ordered_json to_json(const MonitorInfo& m);

struct RawMonitor {
  std::optional<std::string> name;
  int32_t x = 0, y = 0;
  uint32_t width = 0, height = 0;
  double scale_factor = 1.0;
};

// The listing rule over what the display reports (separate so it can be checked directly).
std::vector<MonitorInfo> build_monitor_list(const std::vector<RawMonitor>& monitors,
                                            const std::optional<RawMonitor>& primary);

// Main thread.
Result<std::vector<MonitorInfo>> list_monitors();

}  // namespace qrv::screen
