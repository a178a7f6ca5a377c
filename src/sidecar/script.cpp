/*
 * Looks for a sidecar script in a fixed order of places and opens log files, handing a failed
 * search or open back as a Result.
 */
#include "sidecar/script.hpp"

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>

#include "common/strings.hpp"
#include "platform/paths.hpp"
#include "platform/trusted_path.hpp"
#include "platform/work_dir.hpp"

namespace qrv::sidecar {
namespace fs = std::filesystem;

Result<fs::path> resolve_sidecar_script(std::string_view name_view) {
  const std::string name(name_view);
  std::vector<fs::path> candidates{fs::path("python") / name};
  if (auto exe = platform::current_exe(); exe && exe->has_parent_path()) {
    candidates.push_back(exe->parent_path() / "python" / name);
    // For /opt/q/bin/app this gives /opt/q/share/quorvilanth/python/{name}.
    candidates.push_back(exe->parent_path().parent_path() / "share" / "quorvilanth" / "python" / name);
  }
  for (const auto& c : candidates) {
    std::error_code ec;
    // With ec a failed lookup does not throw, so the search moves on to the next candidate.
    if (fs::exists(fs::status(c, ec)) && platform::trusted_candidate(c)) return c;
  }
  return fail(name + " not found. Ensure the python/ directory is present.");
}

Result<fs::path> ocr_log_path() { return platform::work_file("quorvilanth_ocr_sidecar.log"); }

Result<fs::path> whisper_log_path() { return platform::work_file("quorvilanth_sidecar.log"); }

Result<platform::Fd> open_log(const fs::path& path) {
  // O_NOFOLLOW checks the last path component only; O_CLOEXEC keeps this descriptor from leaking
  // into programs started later.
  platform::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(os_error_text(errno));
  return fd;
}

}  // namespace qrv::sidecar
