#pragma once
// A test process's private surroundings: HOME, XDG_* and TMPDIR below a temp folder (set while
// the program loads, before any library can cache them, and removed at exit), child processes
// ended by pid, and X servers of its own.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/eventually.hpp"

namespace qrv::test {

using namespace std::chrono_literals;

// The test's private root (HOME, XDG_*, TMPDIR live below it).
const std::filesystem::path& temp_root();

// A child process; stopped (SIGTERM, then SIGKILL) by pid.
class Child {
 public:
  Child() = default;
  // fds: (parent fd, child fd) pairs made available to the child.
  static Child spawn(const std::vector<std::string>& argv,
                     const std::vector<std::pair<int, int>>& fds = {});
  Child(Child&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  Child& operator=(Child&& o) noexcept;
  ~Child() { stop(); }
  void stop();
  pid_t pid() const { return pid_; }
  bool running();  // reaps it if it ended
  void forget() { pid_ = -1; }

 private:
  pid_t pid_ = -1;
};


// One line from `fd` (without its newline); what came before the time ran out or the end.
std::string read_line(int fd, std::chrono::milliseconds timeout);

// Xvfb on a display number it picks itself, without TCP. `display` is ":N".
struct XServer {
  Child process;
  std::string display;
};
// `screen` is Xvfb's WxHxD.
std::optional<XServer> start_xvfb(const std::string& screen = "1280x1024x24");

// openbox on `display`, returned once it has taken the screen (its EWMH check window is up).
std::optional<Child> start_openbox(const std::string& display);

}  // namespace qrv::test
