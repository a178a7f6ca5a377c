// A GStreamer of the test's own: a temp folder with its home and plugin registry, so nothing
// of the real profile is read or written, and the plugin folders the test names.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include <gst/gst.h>

namespace qrv::test {

// Makes the folder (under TMPDIR, named after `prefix`), points HOME, the cache and the
// registry into it and GST_PLUGIN_PATH at `plugin_path`, then starts GStreamer. Empty on failure.
inline std::filesystem::path start_private_gstreamer(const std::string& prefix,
                                                     const char* plugin_path) {
  namespace fs = std::filesystem;
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = (fs::path(tmp && *tmp ? tmp : "/tmp") / (prefix + "_XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  fs::path dir = tmpl;
  fs::create_directories(dir / "home");
  setenv("HOME", (dir / "home").c_str(), 1);
  setenv("XDG_CACHE_HOME", (dir / "home/.cache").c_str(), 1);
  setenv("GST_REGISTRY", (dir / "registry.bin").c_str(), 1);
  setenv("GST_PLUGIN_PATH", plugin_path, 1);
  gst_init(nullptr, nullptr);
  return dir;
}

}  // namespace qrv::test
