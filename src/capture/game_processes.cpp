// The running programs with a window, for the attach panel's game list.
#include <fcntl.h>
#include <unistd.h>

#include <glib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_set>

#include "capture/capture.hpp"
#include "capture/internal.hpp"
#include "common/strings.hpp"

namespace qrv::capture {

json to_json(const GameProcess& p) {
  json o = json::object();
  o["pid"] = p.pid;
  o["exe"] = p.exe;
  o["title"] = p.title;
  o["isX86"] = p.is_x86;
  return o;
}

std::string process_exe_name(pid_t pid) {
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string target(4096, '\0');
  ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n <= 0 || static_cast<size_t>(n) >= target.size()) return "unknown";
  target.resize(static_cast<size_t>(n));
  std::string name = to_valid_utf8(target.substr(target.find_last_of("\\/") + 1));
  return name.empty() ? "unknown" : name;
}

bool is_elf32(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  unsigned char ident[5] = {};
  ssize_t n = ::pread(fd, ident, sizeof ident, 0);
  ::close(fd);
  return n == sizeof ident && std::memcmp(ident, "\x7f" "ELF", 4) == 0 && ident[4] == 1;
}

void sort_game_processes(std::vector<GameProcess>& list) {
  auto lower = [](const std::string& s) {
    std::unique_ptr<gchar, decltype(&g_free)> l(g_utf8_strdown(s.data(), static_cast<gssize>(s.size())), g_free);
    return std::string(l ? l.get() : "");
  };
  std::vector<std::pair<std::string, GameProcess>> keyed;
  keyed.reserve(list.size());
  for (auto& p : list) keyed.emplace_back(lower(p.title), std::move(p));
  // std::string compares as unsigned bytes (char_traits<char>::lt), which is UTF-8 byte order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  list.clear();
  for (auto& [key, p] : keyed) list.push_back(std::move(p));
}

Result<std::vector<GameProcess>> list_game_processes() {
  auto connection = detail::thread_x11();
  if (!connection) return fail("window enumeration failed: " + connection.error());
  platform::x11::Connection* x = *connection;
  auto windows = x->top_level_windows();
  if (!windows) {
    detail::drop_thread_x11();
    return fail("window enumeration failed: " + windows.error());
  }
  const pid_t own = ::getpid();
  std::vector<GameProcess> out;
  std::unordered_set<pid_t> seen;
  // Every per-window failure (a window that vanished meanwhile, most often) drops that window.
  for (auto w : *windows) {
    auto shown = x->shown(w);
    if (!shown || !*shown) continue;
    auto pid = x->pid(w);
    if (!pid || *pid <= 0 || *pid == own) continue;
    if (!x->geometry(w)) continue;
    auto tool = x->tool_window(w);
    if (!tool || *tool) continue;
    auto title = x->title(w);
    if (!title || !is_valid_utf8(*title)) continue;
    std::string t = title->substr(0, title->find('\0'));
    if (trim_unicode_ws(t).empty()) continue;
    if (!seen.insert(*pid).second) continue;
    std::string exe = process_exe_name(*pid);
    bool x86 = is_elf32("/proc/" + std::to_string(*pid) + "/exe");
    out.push_back(GameProcess{static_cast<uint32_t>(*pid), std::move(exe), std::move(t), x86});
  }
  sort_game_processes(out);
  return out;
}

}  // namespace qrv::capture
