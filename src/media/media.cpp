#include "media/media.hpp"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/args.hpp"
#include "common/strings.hpp"
#include "platform/fd.hpp"
#include "platform/paths.hpp"
#include "platform/private_files.hpp"

namespace qrv::media {
namespace fs = std::filesystem;
namespace {

// The text after the last "." of the file name; a name whose only dot leads it has none.
std::string extension_of(const std::string& src_path) {
  std::string name = fs::path(src_path).filename().string();
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "bin";
  std::string ext = name.substr(dot + 1);
  if (!is_valid_utf8(ext)) return "bin";
  return ext;
}

// Copies into a fresh file beside the target and renames it over the target, so that a
// failure half way leaves the old file whole, and copying a stored file onto itself reads it
// in full before anything replaces it.
VoidResult copy_replacing(const std::string& src_path, const fs::path& target) {
  // O_NONBLOCK: a source swapped for a FIFO since the check must not hang the worker.
  platform::Fd src(::open(src_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!src) return fail(os_error_text(errno));
  struct stat st {};
  if (::fstat(src.get(), &st) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("source file not found: " + clip_text(src_path));

  std::string tmp = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  platform::Fd out(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!out) return fail(os_error_text(errno));

  auto abandon = [&](std::string error) {
    out.reset();
    ::unlink(tmp.c_str());
    return fail(std::move(error));
  };

  std::string buf(1 << 20, '\0');
  for (;;) {
    auto n = platform::read_some(src.get(), buf.data(), buf.size());
    if (!n) return abandon(n.error());
    if (*n == 0) break;
    if (auto w = platform::write_all(out.get(), std::string_view(buf.data(), *n)); !w)
      return abandon(w.error());
  }
  // The copy is the learner's alone, and a media file has no business being run: whatever the
  // source's bits and the umask, it is 0600.
  if (::fchmod(out.get(), 0600) != 0) return abandon(os_error_text(errno));
  if (::fsync(out.get()) != 0) return abandon(os_error_text(errno));
  if (auto closed = out.close(); !closed) return abandon(closed.error());
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(os_error_text(err));
  }
  return {};
}

bool lies_inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (p == path.end() || *p != *f) return false;
  }
  // The folder itself is not inside itself.
  return p != path.end();
}

}  // namespace

std::string sanitize_name_part(std::string_view s) {
  std::string out;
  for (char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_')
      out.push_back(c);
  }
  return out;
}

Result<std::string> persist_media(const std::string& src_path, const std::string& card_id,
                                  const std::string& kind) {
  struct stat st {};
  if (::stat(src_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail("source file not found: " + clip_text(src_path));
  const std::string ext = extension_of(src_path);

  auto media_dir = platform::app_media_dir();
  if (!media_dir) return fail("unknown path");
  const fs::path& folder = *media_dir;
  if (auto made = platform::make_private_dir(folder); !made) return fail(made.error());

  const fs::path target =
      folder / (sanitize_name_part(card_id) + "_" + sanitize_name_part(kind) + "." + ext);
  if (auto copied = copy_replacing(src_path, target); !copied) return fail(copied.error());
  return to_valid_utf8(target.string());
}

VoidResult delete_media(const std::vector<std::string>& paths) {
  auto media_dir = platform::app_media_dir();
  if (!media_dir) return fail("unknown path");
  std::error_code ec;
  const fs::path folder = fs::canonical(*media_dir, ec);
  if (ec) return {};

  for (const auto& given : paths) {
    fs::path p = fs::canonical(given, ec);
    if (ec || !lies_inside(p, folder)) continue;
    // canonical() resolved every link, so this is the file itself; a folder inside the media
    // folder is never removed.
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    ::unlink(p.c_str());
  }
  return {};
}

}  // namespace qrv::media
