/*
 * Chooses the work folder from the environment and passes it through make_private_dir on every
 * call, so no result is kept between calls and work_file fails whenever work_dir does.
 */
#include "platform/work_dir.hpp"

#include <cstdlib>
#include <string>

#include <unistd.h>

#include "platform/paths.hpp"
#include "platform/private_files.hpp"

namespace qrv::platform {
namespace fs = std::filesystem;

namespace {

fs::path base_dir() {
  // The XDG rule: only absolute paths count.
  const char* cache = std::getenv("XDG_CACHE_HOME");
  // An empty value fails the test on its first character too and falls through to HOME.
  if (cache && *cache == '/') return fs::path(cache) / "quorvilanth";
  const char* home = std::getenv("HOME");
  if (home && *home == '/') return fs::path(home) / ".cache" / "quorvilanth";
  return temp_dir() / ("quorvilanth-" + std::to_string(::geteuid()));
}

}  // namespace

Result<fs::path> work_dir() {
  fs::path dir = base_dir();
  auto found = make_private_dir(dir);
  if (!found) return fail("work directory " + dir.string() + ": " + found.error());
  if (*found == Found::OtherUser) return fail("work directory " + dir.string() + " belongs to another user");
  if (*found != Found::Ours) return fail("work directory " + dir.string() + " is not a directory of ours");
  return dir;
}

Result<fs::path> work_file(std::string_view name) {
  auto dir = work_dir();
  if (!dir) return fail(dir.error());
  // Only the path is built here; name must be relative, since joining an absolute one would drop
  // the directory.
  return *dir / std::string(name);
}

}  // namespace qrv::platform
