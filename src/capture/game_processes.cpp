// The running programs with a window, for the attach panel's game list.
#include <fcntl.h>
#include <unistd.h>

#include <glib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>
#include <unordered_set>

#include "capture/capture.hpp"
#include "capture/internal.hpp"
#include "common/strings.hpp"
#include "platform/proc_files.hpp"

namespace qrv::capture {

json to_json(const GameProcess& p) {
  json o = json::object();
  o["pid"] = p.pid;
  o["exe"] = p.exe;
  o["title"] = p.title;
  o["isX86"] = p.is_x86;
  return o;
}

namespace {

namespace fs = std::filesystem;

std::string proc_path(pid_t pid, const char* entry) { return "/proc/" + std::to_string(pid) + "/" + entry; }

// Cuts at either kind of separator, since it gets Linux link targets as well as Windows image
// paths: "C:\Games\a.exe" gives "a.exe". A path without a separator comes back whole, and one that
// ends in a separator gives an empty string, which both callers check for.
std::string after_last_separator(std::string_view path) {
  size_t cut = path.find_last_of("\\/");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::optional<std::string> proc_env(pid_t pid, std::string_view name) {
  // The name must be followed at once by '=', so a longer variable that merely begins with it does
  // not match. A variable that is set but empty gives an empty string, not nullopt, which is why
  // image_file tests for both.
  for (const auto& entry : platform::proc_list(pid, "environ"))
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=')
      return entry.substr(name.size() + 1);
  return std::nullopt;
}

// Where the process's image is in the file system, as the process sees it: a drive path through
// its Wine prefix's dosdevices links, an absolute path as it is, a relative one from its working
// directory.
fs::path image_file(pid_t pid, const std::string& image) {
  std::string rest = image;
  std::replace(rest.begin(), rest.end(), '\\', '/');
  const fs::path root = proc_path(pid, "root");
  if (rest.size() >= 2 && rest[1] == ':' && g_ascii_isalpha(rest[0])) {
    std::string prefix;
    if (auto p = proc_env(pid, "WINEPREFIX"); p && !p->empty()) prefix = *p;
    else if (auto home = proc_env(pid, "HOME"); home && !home->empty()) prefix = *home + "/.wine";
    else return {};
    std::string drive{static_cast<char>(g_ascii_tolower(rest[0])), ':'};
    // relative_path() strips the leading slash: joining an absolute path with "/" would throw away
    // the /proc root before it. With HOME=/home/u and no WINEPREFIX, "C:\Games\a.exe" becomes
    // /proc/PID/root/home/u/.wine/dosdevices/c:/Games/a.exe.
    return root / fs::path(prefix).relative_path() / "dosdevices" / drive / fs::path(rest.substr(2)).relative_path();
  }
  if (!rest.empty() && rest[0] == '/') return root / fs::path(rest).relative_path();
  return fs::path(proc_path(pid, "cwd")) / rest;
}

}  // namespace

std::string process_exe_name(pid_t pid) {
  std::string target(4096, '\0');
  ssize_t n = ::readlink(proc_path(pid, "exe").c_str(), target.data(), target.size());
  // readlink cuts a long target without an error and adds no terminator, so a count that fills the
  // buffer may be a cut path and is treated like a failure.
  if (n <= 0 || static_cast<size_t>(n) >= target.size()) return "unknown";
  target.resize(static_cast<size_t>(n));
  std::string name = to_valid_utf8(after_last_separator(target));
  return name.empty() ? "unknown" : name;
}

bool is_elf32(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  unsigned char ident[5] = {};
  ssize_t n = ::pread(fd, ident, sizeof ident, 0);
  ::close(fd);
  // The literal is split because 'E' is a hex digit and would otherwise be read as part of the \x
  // escape. The fifth byte is the ELF class, 1 for 32-bit; a short read gives false.
  return n == sizeof ident && std::memcmp(ident, "\x7f" "ELF", 4) == 0 && ident[4] == 1;
}

// Three answers: true for PE32, false for PE32+, nullopt when the file cannot be read or is
// neither. The last lets process_image keep what it already knows.
std::optional<bool> is_pe32(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  // A short read counts as a failure, so the uninitialized buffers are looked at only when
  // completely filled.
  auto read_at = [&](off_t at, void* to, size_t size) {
    return ::pread(fd, to, size, at) == static_cast<ssize_t>(size);
  };
  unsigned char dos[64], nt[26];
  std::optional<bool> out;
  if (read_at(0, dos, sizeof dos) && dos[0] == 'M' && dos[1] == 'Z') {
    // Offset of the PE signature, stored little-endian: bytes 80 00 00 00 give 128. The top byte
    // is widened to unsigned before the shift, because as an int a value of 0x80 or more would run
    // into the sign bit.
    uint32_t pe = dos[0x3C] | dos[0x3D] << 8 | dos[0x3E] << 16 | static_cast<uint32_t>(dos[0x3F]) << 24;
    // The signature, the file header's 20 bytes, then the optional header's magic.
    if (read_at(static_cast<off_t>(pe), nt, sizeof nt) && std::memcmp(nt, "PE\0\0", 4) == 0) {
      // The magic starts at 24, after the 4-byte signature and the 20-byte file header; bytes 0B
      // 01 give 0x10b.
      unsigned magic = nt[24] | nt[25] << 8;
      if (magic == 0x10b) out = true;
      else if (magic == 0x20b) out = false;
    }
  }
  ::close(fd);
  return out;
}

bool is_wine_loader(std::string_view exe_name) {
  return exe_name == "wine" || exe_name == "wine64" || exe_name == "wine-preloader" ||
         exe_name == "wine64-preloader";
}

std::optional<std::string> wine_image_path(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    std::string lower = arg;
    // ASCII lowering keeps the length, so offsets found in the lowered copy also fit arg, from
    // which the result is cut with its case intact.
    for (char& c : lower) c = g_ascii_tolower(c);
    // A whole Windows command line may stand in one entry: the image ends at ".exe" followed
    // by the end, a blank or a closing quote.
    for (size_t at = lower.find(".exe"); at != std::string::npos; at = lower.find(".exe", at + 1)) {
      size_t end = at + 4;
      if (end != lower.size() && lower[end] != ' ' && lower[end] != '"') continue;
      size_t start = arg[0] == '"' ? 1 : 0;
      // For the entry "C:\a.exe" -w with its quotes, start is 1 and end is 9, which gives
      // C:\a.exe. The test turns down a bare ".exe" with no name before it.
      if (end > start + 4) return arg.substr(start, end - start);
    }
  }
  return std::nullopt;
}

// Starts from the facts of the Linux executable and, for a Wine loader, replaces name and bitness
// separately, each only when it could be found out. A failed step therefore leaves the loader's
// value in place.
ProcessImage process_image(pid_t pid) {
  ProcessImage out{process_exe_name(pid), is_elf32(proc_path(pid, "exe"))};
  if (!is_wine_loader(out.exe)) return out;
  auto image = wine_image_path(platform::proc_list(pid, "cmdline"));
  if (!image) return out;
  std::string name = to_valid_utf8(after_last_separator(*image));
  if (!name.empty()) out.exe = std::move(name);
  // The image's own header outranks the loader's ELF class. The empty path that image_file returns
  // without a prefix cannot be opened, so it ends as nullopt too.
  if (auto pe32 = is_pe32(image_file(pid, *image))) out.is_x86 = *pe32;
  return out;
}

void sort_game_processes(std::vector<GameProcess>& list) {
  auto lower = [](const std::string& s) {
    std::unique_ptr<gchar, decltype(&g_free)> l(g_utf8_strdown(s.data(), static_cast<gssize>(s.size())), g_free);
    return std::string(l ? l.get() : "");
  };
  std::vector<std::pair<std::string, GameProcess>> keyed;
  keyed.reserve(list.size());
  // Each key is made once here rather than in every comparison. std::move is just a cast, so the
  // title is still intact when lower reads it; the entry moves when the pair is built.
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
    // Drops the connection so that the next call opens a new one instead of failing on the same
    // one again.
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
    // Titles must be valid UTF-8 before they reach g_utf8_strdown in the sort.
    if (!title || !is_valid_utf8(*title)) continue;
    std::string t = title->substr(0, title->find('\0'));
    if (trim_unicode_ws(t).empty()) continue;
    // The pid is marked only after the window has passed all tests, so an unusable window does not
    // hide a later good one of the same process. Later windows of a listed process are skipped
    // before the costly process_image.
    if (!seen.insert(*pid).second) continue;
    ProcessImage image = process_image(*pid);
    out.push_back(GameProcess{static_cast<uint32_t>(*pid), std::move(image.exe), std::move(t), image.is_x86});
  }
  sort_game_processes(out);
  return out;
}

}  // namespace qrv::capture
