// Reading files the learner picked. The capability allows no path by itself; only what the open
// dialog added to the run-time scope may be read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>

#include "common/strings.hpp"
#include "platform/fd.hpp"
#include "platform/runtime.hpp"
#include "plugins/args.hpp"
#include "plugins/plugins.hpp"

namespace qrv::plugins {
namespace {

using shell::Invocation;
using json = shell::json;

struct Scope {
  std::mutex mu;
  std::set<std::string> paths;
};

Scope& scope() {
  static Scope* s = new Scope;
  return *s;
}

std::string resolved_or_given(const std::string& path) {
  std::error_code ec;
  auto canonical = std::filesystem::weakly_canonical(path, ec);
  return ec ? path : canonical.string();
}

std::string open_error(const std::string& path, const std::string& why) {
  return "failed to open file at path: " + path + " with error: " + why;
}

// The path the scope is asked about and the file then read are the same text: relative paths,
// ".." steps and links never reach the scope check unresolved.
Result<std::string> scoped_path(const Invocation& inv) {
  auto path = detail::args(inv).text("path");
  if (!path) return fail(path.error());
  std::filesystem::path p(*path);
  if (path->find('\0') != std::string::npos || !p.is_absolute())
    return fail("forbidden path: " + clip_text(*path));
  std::error_code ec;
  auto resolved = std::filesystem::weakly_canonical(p, ec);
  if (ec || !fs_scope_allows(resolved.string())) return fail("forbidden path: " + clip_text(*path));
  return resolved.string();
}

// Work on the blocking pool, answer from there: file reads never hold up the main loop.
template <class Fn>
void reply_from_pool(Invocation inv, Fn fn) {
  platform::spawn_blocking([inv = std::move(inv), fn = std::move(fn)]() mutable {
    inv.reply(platform::run_guarded(fn));
  });
}

// What TextDecoder("utf-8") makes of the bytes.
std::string decode_utf8_like_web(std::string bytes) {
  if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xEF &&
      static_cast<unsigned char>(bytes[1]) == 0xBB && static_cast<unsigned char>(bytes[2]) == 0xBF)
    bytes.erase(0, 3);
  return is_valid_utf8(bytes) ? bytes : to_valid_utf8(bytes);
}

}  // namespace

void fs_scope_allow(const std::string& path) {
  std::string key = resolved_or_given(path);
  std::lock_guard lock(scope().mu);
  scope().paths.insert(std::move(key));
}

bool fs_scope_allows(const std::string& path) {
  std::string key = resolved_or_given(path);
  std::lock_guard lock(scope().mu);
  return scope().paths.count(key) > 0;
}

Result<std::string> read_scoped_file(const std::string& path) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer before we can see what it is.
  platform::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return fail(open_error(path, os_error_text(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(open_error(path, os_error_text(errno)));
  if (!S_ISREG(st.st_mode)) return fail(open_error(path, "not a regular file"));
  auto bytes = platform::read_all(fd.get(), static_cast<size_t>(st.st_size));
  if (!bytes) return fail("failed to read file at path: " + path + " with error: " + bytes.error());
  return bytes;
}

shell::Plugin fs_plugin() {
  shell::Plugin p;
  p.area = "fs";
  p.commands.emplace_back("read_text_file", [](Invocation inv) {
    auto path = scoped_path(inv);
    if (!path) return inv.reply(fail(path.error()));
    reply_from_pool(std::move(inv), [path = *path]() -> Result<json> {
      auto bytes = read_scoped_file(path);
      if (!bytes) return fail(bytes.error());
      return json(decode_utf8_like_web(std::move(*bytes)));
    });
  });
  p.commands.emplace_back("read_file", [](Invocation inv) {
    auto path = scoped_path(inv);
    if (!path) return inv.reply(fail(path.error()));
    reply_from_pool(std::move(inv), [path = *path]() -> Result<json> {
      auto bytes = read_scoped_file(path);
      if (!bytes) return fail(bytes.error());
      json list = json::array();
      list.get_ref<json::array_t&>().reserve(bytes->size());
      for (unsigned char c : *bytes) list.push_back(c);
      return list;
    });
  });
  p.commands.emplace_back("exists", [](Invocation inv) {
    auto path = scoped_path(inv);
    if (!path) return inv.reply(fail(path.error()));
    reply_from_pool(std::move(inv), [path = *path]() -> Result<json> {
      struct stat st {};
      return json(::stat(path.c_str(), &st) == 0);
    });
  });
  return p;
}

}  // namespace qrv::plugins
