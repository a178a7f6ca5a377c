// The display's monitors in physical pixels.
#include <algorithm>

#include "shell/internal.hpp"

namespace qrv::shell {
namespace {

// Both queries ask GDK's default display afresh on each call and convert what they find through
// to_monitor, without keeping any state.
Monitor to_monitor(GdkMonitor* m) {
  Monitor out;
  GdkRectangle g;
  gdk_monitor_get_geometry(m, &g);
  int scale = std::max(1, gdk_monitor_get_scale_factor(m));
  // GDK measures in logical pixels, so position scales too: 1920x1080 at x 1920 with scale 2
  // becomes 3840x2160 at x 3840.
  out.x = g.x * scale;
  out.y = g.y * scale;
  out.width = static_cast<uint32_t>(g.width * scale);
  out.height = static_cast<uint32_t>(g.height * scale);
  out.scale_factor = scale;
  if (const char* model = gdk_monitor_get_model(m); model && *model) out.name = model;
  return out;
}

}  // namespace

Result<std::vector<Monitor>> available_monitors() {
  GdkDisplay* display = gdk_display_get_default();
  // No display is an error; a display without monitors gives an empty list.
  if (!display) return fail("no display");
  std::vector<Monitor> out;
  int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i)
    if (GdkMonitor* m = gdk_display_get_monitor(display, i)) out.push_back(to_monitor(m));
  return out;
}

std::optional<Monitor> primary_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* m = gdk_display_get_primary_monitor(display);
  // GDK may name no primary monitor even when some are connected.
  if (!m) return std::nullopt;
  return to_monitor(m);
}

}  // namespace qrv::shell
