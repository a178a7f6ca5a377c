// What a child is given: the environment it may take from ours, and its program as found in
// its own search path.
#include <algorithm>
#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

#include "common/strings.hpp"
#include "platform/process_internal.hpp"

// Picks variables out of this process's environment by name, looks a program up in the PATH of a
// given list, and turns a list into the pointer array exec takes.
extern char** environ;

namespace qrv::platform {

std::vector<std::string> inherited_environment(std::span<const std::string_view> names) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = entry.substr(0, eq);
    // Tested before the patterns, so not even a bare "*" lets this variable through.
    if (name == "GEMINI_API_KEY") continue;
    bool wanted = std::any_of(names.begin(), names.end(), [&](std::string_view pattern) {
      // "LC_*" takes "LC_ALL" and also "LC_" itself.
      if (pattern.ends_with('*')) return name.starts_with(pattern.substr(0, pattern.size() - 1));
      return name == pattern;
    });
    if (wanted) out.emplace_back(entry);
  }
  return out;
}

namespace process_detail {

Result<std::string> find_program(const std::string& name, const std::vector<std::string>& env) {
  if (name.find('/') != std::string::npos) return name;
  std::string_view path;
  for (const auto& entry : env)
    if (entry.starts_with("PATH=")) {
      // The first PATH entry wins; `path` is a view into `env`.
      path = std::string_view(entry).substr(5);
      break;
    }
  // Becomes EACCES once a regular file is found that may not be executed, and stays so if later
  // folders hold nothing.
  int err = ENOENT;
  while (!name.empty() && !path.empty()) {
    size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    // "/usr/bin:/bin" leaves "/bin"; without a colon nothing is left and the loop ends.
    path = colon == std::string_view::npos ? std::string_view() : path.substr(colon + 1);
    if (!dir.starts_with('/')) continue;
    std::string candidate = std::string(dir) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    err = EACCES;
  }
  return fail(os_error_text(err));
}

std::vector<char*> c_strings(const std::vector<std::string>& list) {
  std::vector<char*> out;
  out.reserve(list.size() + 1);
  // Changing or destroying `list` leaves these pointers dangling.
  for (const auto& s : list) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace process_detail
}  // namespace qrv::platform
