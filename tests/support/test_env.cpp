/*
 * Runs tests in a throw-away folder tree and gives them real child processes, among them an X
 * server and a window manager. The environment variables are set by a static object during
 * loading, so children started later by spawn inherit them through exec. Each child is held by one
 * Child, which signals and reaps it, and start_xvfb and start_openbox return nothing rather than a
 * half-started process. Start the server first, since start_openbox must connect to its display.
 */
#include "support/test_env.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace fs = std::filesystem;

namespace qrv::test {
namespace {

// Set up while the program loads, before GLib can cache HOME or the bus address.
struct TempRoot {
  fs::path root;
  TempRoot() {
    char templ[] = "/tmp/qrv-test-XXXXXX";
    root = ::mkdtemp(templ);
    for (const char* sub : {"home", "config", "data", "cache", "runtime", "tmp"})
      fs::create_directories(root / sub);
    ::chmod((root / "runtime").c_str(), 0700);
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
    ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GTK_A11Y", "none", 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root / "no-bus").string()).c_str(), 1);
    ::unsetenv("DISPLAY");
  }
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  ~TempRoot() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// A local static is built on first use, so a static initializer elsewhere that calls temp_root()
// early still finds the folder made.
TempRoot& temp() {
  static TempRoot t;
  return t;
}
[[maybe_unused]] const bool g_temp_made = (temp(), true);

// Whether an EWMH window manager has taken the screen: the root names a window naming itself.
bool manager_running(Display* d) {
  Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  auto read = [&](Window w) -> Window {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    Window out = 0;
    // Xlib hands back format 32 data as an array of longs, whatever the width on the wire, so
    // reading it as a Window is right on 64-bit too.
    if (XGetWindowProperty(d, w, check, 0, 1, False, XA_WINDOW, &type, &format, &items, &after,
                           &data) == Success &&
        data && type == XA_WINDOW && format == 32 && items == 1)
      out = *reinterpret_cast<Window*>(data);
    if (data) XFree(data);
    return out;
  };
  Window wm = read(DefaultRootWindow(d));
  if (!wm) return false;
  // An earlier manager leaves the property behind, naming a window that is gone; asking that
  // window would be an X error, so look for it among the root's children first.
  Window root_return = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  bool present = false;
  if (XQueryTree(d, DefaultRootWindow(d), &root_return, &parent, &children, &count)) {
    for (unsigned i = 0; i < count; ++i) present = present || children[i] == wm;
  }
  if (children) XFree(children);
  return present && read(wm) == wm;
}

// Whether the manager maps a window of ours within `wait`. A map asked for while openbox is
// still starting can be lost, so the first that works shows it has taken over.
bool manager_maps(Display* d, std::chrono::milliseconds wait) {
  Window probe = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
  // Selected before the map request, or the MapNotify could pass unseen.
  XSelectInput(d, probe, StructureNotifyMask);
  XMapWindow(d, probe);
  XFlush(d);
  bool mapped = false;
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (!mapped && std::chrono::steady_clock::now() < deadline) {
    while (!mapped && XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      // The window is compared because events of an earlier probe may still be queued on this
      // connection.
      mapped = e.type == MapNotify && e.xmap.window == probe;
    }
    if (!mapped) std::this_thread::sleep_for(10ms);
  }
  XDestroyWindow(d, probe);
  XSync(d, False);
  return mapped;
}

}  // namespace

const fs::path& temp_root() { return temp().root; }

Child Child::spawn(const std::vector<std::string>& argv, const std::vector<std::pair<int, int>>& fds) {
  // Built before the fork, so the child needn't allocate while another thread's heap lock may be
  // held. The pointers borrow argv's strings.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    for (auto [from, to] : fds) {
      // dup2 onto the same number does nothing and would leave close-on-exec set; a real dup2 copy
      // starts with it clear.
      if (from == to) ::fcntl(from, F_SETFD, 0);
      else ::dup2(from, to);
    }
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  // A failed fork leaves pid_ at -1, which counts as not running. A failed exec shows only later,
  // when the child exits with 127.
  Child c;
  c.pid_ = pid;
  return c;
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    stop();
    pid_ = o.pid_;
    o.pid_ = -1;
  }
  return *this;
}

bool Child::running() {
  if (pid_ <= 0) return false;
  int status;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void Child::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Allows about 3 s (300 times 10 ms) before SIGKILL. Once reaped, pid_ becomes -1, so a reused
  // pid is never signalled.
  for (int i = 0; i < 300; ++i) {
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// Reads single bytes so that nothing after the newline is consumed. The descriptor stays
// non-blocking afterwards.
std::string read_line(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  while (std::chrono::steady_clock::now() < deadline) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n == 1) {
      if (c == '\n') return line;
      line += c;
    } else if (n == 0) {
      break;
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  return line;
}

std::optional<XServer> start_xvfb(const std::string& screen) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return std::nullopt;
  XServer server;
  server.process = Child::spawn({"Xvfb", "-displayfd", "3", "-screen", "0", screen,
                                 "-nolisten", "tcp", "-noreset"},
                                {{p[1], 3}});
  ::close(p[1]);
  // With the parent's write end closed, an Xvfb that dies gives end of file at once instead of
  // using up the 20 s. A reply of "7\n" becomes display ":7".
  std::string number = read_line(p[0], 20s);
  ::close(p[0]);
  if (number.empty()) return std::nullopt;
  server.display = ":" + number;
  return server;
}

std::optional<Child> start_openbox(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return std::nullopt;
  Child wm = Child::spawn({"env", "DISPLAY=" + display, "openbox", "--sm-disable"});
  bool up = false;
  for (int i = 0; i < 1000 && !up && wm.running(); ++i) {
    up = manager_running(d);
    if (!up) std::this_thread::sleep_for(20ms);
  }
  bool maps = false;
  // Up to 40 fresh probes of 500 ms each, about 20 s, ending early if openbox exits.
  for (int i = 0; i < 40 && up && !maps && wm.running(); ++i) maps = manager_maps(d, 500ms);
  XCloseDisplay(d);
  // Leaving here destroys wm, which stops openbox.
  if (!maps) return std::nullopt;
  return wm;
}

}  // namespace qrv::test
