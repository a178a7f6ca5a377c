/*
 * Lists the monitors the shell reports, numbered in the order received, and marks the primary one.
 * The shell's records are first copied into plain ones, so the listing rule itself needs no
 * display.
 */
#include "screen/monitors.hpp"

#include "shell/shell.hpp"

namespace qrv::screen {

nlohmann::ordered_json to_json(const MonitorInfo& m) {
  nlohmann::ordered_json j;
  j["index"] = m.index;
  j["name"] = m.name;
  j["x"] = m.x;
  j["y"] = m.y;
  j["width"] = m.width;
  j["height"] = m.height;
  j["scale_factor"] = m.scale_factor;
  j["is_primary"] = m.is_primary;
  return j;
}

std::vector<MonitorInfo> build_monitor_list(const std::vector<RawMonitor>& monitors,
                                            const std::optional<RawMonitor>& primary) {
  std::vector<MonitorInfo> out;
  for (size_t i = 0; i < monitors.size(); ++i) {
    const auto& m = monitors[i];
    MonitorInfo info;
    info.index = static_cast<uint32_t>(i);
    // An unnamed monitor is called after its zero-based index, so the first becomes "Monitor 0".
    info.name = m.name ? *m.name : "Monitor " + std::to_string(i);
    info.x = m.x;
    info.y = m.y;
    info.width = m.width;
    info.height = m.height;
    info.scale_factor = m.scale_factor;
    // The primary is recognised by its top-left corner alone, so mirrored monitors sharing that
    // corner are all marked. With no primary reported, the first entry is.
    info.is_primary = primary ? (m.x == primary->x && m.y == primary->y) : i == 0;
    out.push_back(std::move(info));
  }
  return out;
}

namespace {
RawMonitor raw(const shell::Monitor& m) { return RawMonitor{m.name, m.x, m.y, m.width, m.height, m.scale_factor}; }
}  // namespace

Result<std::vector<MonitorInfo>> list_monitors() {
  auto monitors = shell::available_monitors();
  if (!monitors) return fail("available_monitors failed: " + monitors.error());
  std::vector<RawMonitor> raws;
  for (const auto& m : *monitors) raws.push_back(raw(m));
  std::optional<RawMonitor> primary;
  // A missing primary is not an error; the listing falls back as above.
  if (auto p = shell::primary_monitor()) primary = raw(*p);
  return build_monitor_list(raws, primary);
}

}  // namespace qrv::screen
