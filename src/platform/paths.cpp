/*
 * Builds the per-user folders from environment variables read anew on each call, without creating
 * or checking them on disk; the media folder extends the data folder and passes on its error.
 */
#include "platform/paths.hpp"

#include <cstdlib>
#include <system_error>

#include <unistd.h>

namespace qrv::platform {
namespace fs = std::filesystem;
namespace {

constexpr const char* kIdentifier = "com.quorvilanth.app";

Result<fs::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home);
  return fail("could not determine the home directory");
}

Result<fs::path> xdg_dir(const char* var, const char* fallback) {
  const char* v = std::getenv(var);
  // The XDG rule: only absolute paths count.
  if (v && *v == '/') return fs::path(v) / kIdentifier;
  // Reached when the variable is unset, empty or relative: XDG_DATA_HOME=data with HOME=/home/u
  // gives /home/u/.local/share plus the identifier.
  auto home = home_dir();
  if (!home) return fail(home.error());
  return *home / fallback / kIdentifier;
}

}  // namespace

Result<fs::path> app_config_dir() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }
Result<fs::path> app_data_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }

Result<fs::path> app_media_dir() {
  auto data = app_data_dir();
  if (!data) return fail(data.error());
  return *data / "media";
}

fs::path temp_dir() {
  const char* t = std::getenv("TMPDIR");
  if (t && *t) return fs::path(t);
  return fs::path("/tmp");
}

std::optional<fs::path> current_exe() {
  std::error_code ec;
  // Linux appends " (deleted)" to this target once the running file is unlinked, so the path may
  // name nothing.
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

}  // namespace qrv::platform
