#include "app/env_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/strings.hpp"
#include "platform/paths.hpp"
#include "platform/trusted_path.hpp"

namespace qrv::app {
namespace fs = std::filesystem;

std::vector<fs::path> env_file_candidates() {
  std::vector<fs::path> out = {".env", "../.env"};
  if (auto exe = platform::current_exe(); exe && exe->has_parent_path()) out.push_back(exe->parent_path() / ".env");
  return out;
}

namespace {

std::string_view strip_quotes(std::string_view v) {
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return v;
}

std::string printable_name(std::string_view name) {
  std::string out;
  for (char c : name) out += c == '\0' ? std::string("\\0") : std::string(1, c);
  return out;
}

}  // namespace

VoidResult apply_env_text(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_unicode_ws(line);
    if (line.empty() || line.front() == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = trim_unicode_ws(line.substr(0, eq));
    std::string_view value = strip_quotes(trim_unicode_ws(line.substr(eq + 1)));
    if (name.empty()) continue;
    // No variable's name holds a NUL, so such a name is never already set; a value with one
    // matters only when the variable would be set.
    if (name.find('\0') != std::string_view::npos)
      return fail("cannot set environment variable `" + printable_name(name) + "`: it holds a NUL character");
    std::string n(name);
    if (std::getenv(n.c_str())) continue;
    if (value.find('\0') != std::string_view::npos)
      return fail("cannot set environment variable `" + n + "`: it holds a NUL character");
    std::string v(value);
    if (setenv(n.c_str(), v.c_str(), 0) != 0)
      return fail("cannot set environment variable `" + n + "`: " + os_error_text(errno));
  }
  return {};
}

namespace {

// The whole content of a regular file, or nothing. A directory opens like a file and reads as
// empty through iostreams, which would count as an applied (empty) file and hide "../.env";
// a FIFO would block start-up: both are not read. Nor is a file that another user could have
// written (see trusted_candidate), judged by the descriptor that is read.
std::optional<std::string> read_trusted_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && platform::trusted_candidate(path, &st)) {
    text.emplace();
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        text->append(buf, static_cast<size_t>(n));
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        text.reset();
        break;
      }
    }
  }
  ::close(fd);
  return text;
}

}  // namespace

void load_env_file() {
  for (const auto& candidate : env_file_candidates()) {
    auto read = read_trusted_file(candidate);
    if (!read) continue;
    std::string text = std::move(*read);
    if (!is_valid_utf8(text)) continue;
    if (auto r = apply_env_text(text); !r) {
      std::fprintf(stderr, "%s\n", r.error().c_str());
      std::exit(101);
    }
    return;
  }
}

}  // namespace qrv::app
