#include "platform/private_files.hpp"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/strings.hpp"
#include "platform/fd.hpp"
#include "platform/paths.hpp"

namespace qrv::platform {
namespace fs = std::filesystem;

namespace {

void make_missing_parents(const fs::path& dir) {
  if (dir.empty() || dir == dir.root_path()) return;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return;
  make_missing_parents(dir.parent_path());
  ::mkdir(dir.c_str(), 0700);
}

}  // namespace

Result<Found> make_private(const fs::path& path, EntryKind kind) {
  // Narrowed through a descriptor opened without following a link, so the entry looked at is
  // the one whose mode is changed. O_NONBLOCK: a FIFO put in a file's place must not hang us.
  int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY |
              (kind == EntryKind::Folder ? O_DIRECTORY : O_NONBLOCK);
  Fd fd(::open(path.c_str(), flags));
  if (!fd) {
    if (errno == ENOENT) return Found::Missing;
    // A link opened with O_DIRECTORY fails ENOTDIR, as a file does.
    if (errno == ELOOP || errno == ENOTDIR) {
      struct stat st {};
      return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) ? Found::Link : Found::OtherKind;
    }
    return fail("cannot look at " + path.string() + ": " + os_error_text(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail("cannot look at " + path.string() + ": " + os_error_text(errno));
  if (kind == EntryKind::File && !S_ISREG(st.st_mode)) return Found::OtherKind;
  if (st.st_uid != ::geteuid()) return Found::OtherUser;
  mode_t now = st.st_mode & 07777;
  mode_t want = kind == EntryKind::Folder ? 0700 : (now & 0600);
  if (now != want && ::fchmod(fd.get(), want) != 0)
    return fail("cannot make " + path.string() + " private: " + os_error_text(errno));
  return Found::Ours;
}

Result<Found> make_private_dir(const fs::path& dir) {
  make_missing_parents(dir.parent_path());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(os_error_text(errno));
  return make_private(dir, EntryKind::Folder);
}

VoidResult create_private_file(const fs::path& file) {
  Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
  if (!fd) {
    if (errno == EEXIST) return {};
    return fail("cannot create " + file.string() + ": " + os_error_text(errno));
  }
  // The umask may have taken bits of the owner's own away.
  if (::fchmod(fd.get(), 0600) != 0) return fail("cannot make " + file.string() + " private: " + os_error_text(errno));
  return fd.close();
}

void narrow_profile(const std::vector<fs::path>& files) {
  auto narrow = [](const fs::path& path, EntryKind kind) {
    if (auto r = make_private(path, kind); !r) std::fprintf(stderr, "%s\n", r.error().c_str());
  };
  for (auto dir : {app_config_dir(), app_data_dir(), app_media_dir()})
    if (dir) narrow(*dir, EntryKind::Folder);
  for (const auto& file : files) narrow(file, EntryKind::File);
}

}  // namespace qrv::platform
