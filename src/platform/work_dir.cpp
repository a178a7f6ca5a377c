#include "platform/work_dir.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/strings.hpp"
#include "platform/fd.hpp"
#include "platform/paths.hpp"

namespace qrv::platform {
namespace fs = std::filesystem;

namespace {

fs::path base_dir() {
  // The XDG rule: only absolute paths count.
  const char* cache = std::getenv("XDG_CACHE_HOME");
  if (cache && *cache == '/') return fs::path(cache) / "quorvilanth";
  const char* home = std::getenv("HOME");
  if (home && *home == '/') return fs::path(home) / ".cache" / "quorvilanth";
  return temp_dir() / ("quorvilanth-" + std::to_string(::geteuid()));
}

// Makes the missing folders of `dir`, outermost first, each private as the XDG rule asks of a
// base folder it makes. One that exists is left as it is.
void make_parents(const fs::path& dir) {
  if (dir.empty() || dir == dir.root_path()) return;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return;
  make_parents(dir.parent_path());
  ::mkdir(dir.c_str(), 0700);
}

}  // namespace

Result<fs::path> work_dir() {
  fs::path dir = base_dir();
  make_parents(dir.parent_path());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail("cannot create work directory " + dir.string() + ": " + os_error_text(errno));
  // Checked through a descriptor opened without following a link, so the entry checked is
  // the one whose mode is narrowed.
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail("work directory " + dir.string() + " is not a directory of ours: " + os_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));
  if (st.st_uid != ::geteuid())
    return fail("work directory " + dir.string() + " belongs to another user");
  if ((st.st_mode & 0777) != 0700 && ::fchmod(fd.get(), 0700) != 0)
    return fail("cannot make work directory " + dir.string() + " private: " + os_error_text(errno));
  return dir;
}

Result<fs::path> work_file(std::string_view name) {
  auto dir = work_dir();
  if (!dir) return fail(dir.error());
  return *dir / std::string(name);
}

}  // namespace qrv::platform
