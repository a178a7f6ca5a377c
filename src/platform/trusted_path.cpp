/*
 * Judges a path by owner and mode bits and gives the first objection as a phrase that reads on
 * after the path. untrusted_reason looks at the entry, then its folder, then, for a link, the
 * folder of the resolved target; trusted_candidate logs the phrase. An empty optional means no
 * objection, and a failed lookup counts as one.
 */
#include "platform/trusted_path.hpp"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <unistd.h>

namespace qrv::platform {
namespace fs = std::filesystem;

namespace {

// What is wrong with one entry's owner or mode, or nothing.
std::optional<std::string> entry_problem(const struct stat& st) {
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    return "owned by uid " + std::to_string(st.st_uid) + ", not by this user or root";
  // Others first: a folder such as /tmp has both bits, and "others" is the wider of the two.
  if (st.st_mode & S_IWOTH) return std::string("writable by others");
  if (st.st_mode & S_IWGRP) return std::string("writable by its group");
  return std::nullopt;
}

fs::path holding_folder(const fs::path& path) {
  fs::path parent = path.parent_path();
  // A bare name such as ".env" has an empty parent, which stat cannot look up, so "." has the
  // working folder judged instead.
  return parent.empty() ? fs::path(".") : parent;
}

std::optional<std::string> folder_problem(const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return "its folder (" + folder.string() + ") cannot be examined";
  if (auto why = entry_problem(st)) return "its folder (" + folder.string() + ") is " + *why;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> untrusted_reason(const fs::path& path, const struct stat* opened) {
  struct stat own {};
  if (!opened) {
    if (::stat(path.c_str(), &own) != 0) return std::string("cannot be examined");
    opened = &own;
  }
  if (auto why = entry_problem(*opened)) return why;
  if (auto why = folder_problem(holding_folder(path))) return why;
  // stat follows links, so only lstat shows that the path itself is one.
  struct stat link {};
  if (::lstat(path.c_str(), &link) != 0) return std::string("cannot be examined");
  if (S_ISLNK(link.st_mode)) {
    // Given a null buffer, realpath allocates the result with malloc, hence free as the deleter.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) return std::string("is a link that cannot be followed");
    if (auto why = folder_problem(holding_folder(real.get())))
      return "is a link to " + std::string(real.get()) + ", and " + *why;
  }
  return std::nullopt;
}

bool trusted_candidate(const fs::path& path, const struct stat* opened) {
  auto why = untrusted_reason(path, opened);
  if (why) std::fprintf(stderr, "skipping %s: %s\n", path.c_str(), why->c_str());
  return !why;
}

}  // namespace qrv::platform
