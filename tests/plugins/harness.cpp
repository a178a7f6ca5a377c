/*
 * Runs plugin commands the way a page would, and supplies the X server, session bus and scratch
 * folders the tests need. The servers are child processes held in one Services object for the
 * whole test process; a gtest environment stops them after the last test. A command's replies are
 * collected in a PendingCall under its mutex, since they may come from another thread. Waiting
 * goes through pump_until, which turns the default GLib main loop on the calling thread, so
 * callbacks run while a test waits.
 */
#include "harness.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>


namespace fs = std::filesystem;

namespace qrv::test {
namespace {

struct Services {
  Child xvfb;
  Child dbus;
  bool gtk = false;
};
// Allocated once and never deleted, so no destructor runs during static destruction;
// ServiceEnvironment stops the children instead.
Services& services() {
  static Services* s = new Services;
  return *s;
}

// Ends the services after the last test of the process; nothing turns the main loop after
// that, so GTK never notices its display going away.
class ServiceEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    services().dbus.stop();
    services().xvfb.stop();
  }
};
// Registered during static initialisation, before the tests run. gtest takes ownership of the
// object.
[[maybe_unused]] auto* g_env = ::testing::AddGlobalTestEnvironment(new ServiceEnvironment);

}  // namespace

// Does its work once; later calls return at once. A failed ASSERT leaves only this function, so
// the calling test carries on. DISPLAY must be set before gtk_init_check, which reads it.
void ensure_gtk() {
  auto& s = services();
  if (s.gtk) return;
  auto server = start_xvfb();
  ASSERT_TRUE(server) << "Xvfb did not start";
  s.xvfb = std::move(server->process);
  std::string display = server->display;
  ::setenv("DISPLAY", display.c_str(), 1);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "GTK cannot open " << display;
  s.gtk = true;
}

// Returns the bus address, or an empty string on failure. Each call starts a new daemon.
std::string start_dbus_session() {
  auto& s = services();
  fs::path conf = temp_root() / "session.conf";
  {
    // The inner block closes the stream, so the configuration is on disk before the daemon reads
    // it.
    std::ofstream out(conf);
    out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type>"
           "<listen>unix:dir=" << (temp_root() / "runtime").string() << "</listen>"
           "<auth>EXTERNAL</auth>"
           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  }
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return {};
  // The daemon prints its address to descriptor 3, the pipe's write end. The parent then closes
  // its own copy, so a daemon that dies early gives end of file and not a full wait.
  s.dbus = Child::spawn({"dbus-daemon", "--config-file=" + conf.string(), "--nofork",
                         "--print-address=3"},
                        {{p[1], 3}});
  ::close(p[1]);
  std::string address = read_line(p[0], 20s);
  ::close(p[0]);
  if (!address.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  return address;
}

void stop_dbus_session() { services().dbus.stop(); }

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // The iteration does not block, so the deadline is still checked when no event comes. The
    // sleep happens only when nothing was dispatched.
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
  }
  return true;
}

void pump_for(std::chrono::milliseconds d) {
  auto until = std::chrono::steady_clock::now() + d;
  // The extra second lets the condition end the wait before the timeout can: for 50 ms the limit
  // is 1050 ms.
  pump_until([&] { return std::chrono::steady_clock::now() >= until; }, d + 1s);
}

int run_pumping(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  Child c = Child::spawn(argv);
  pid_t pid = c.pid();
  int status = -1;
  bool ended = pump_until(
      [&] {
        int st;
        if (::waitpid(pid, &st, WNOHANG) == pid) {
          // A normal exit gives its own code; death by a signal gives 128 plus its number, so
          // signal 9 becomes 137. A timeout gives -1.
          status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          return true;
        }
        return false;
      },
      timeout);
  if (!ended) return -1;
  c.forget();  // reaped above: its pid may already belong to another process
  return status;
}

std::shared_ptr<PendingCall> start_call(const shell::Plugin& plugin, const std::string& command,
                                        shell::json args, const std::string& window) {
  auto pending = std::make_shared<PendingCall>();
  const shell::PluginHandler* handler = nullptr;
  for (const auto& [name, h] : plugin.commands)
    if (name == command) handler = &h;
  if (!handler) {
    // An unknown command counts as one reply, so wait_call reports the error without also failing
    // its exactly-once check.
    pending->replies = 1;
    pending->result = fail("no command " + command);
    return pending;
  }
  shell::Invocation inv;
  inv.command = "plugin:" + plugin.area + "|" + command;
  inv.args = std::move(args);
  inv.window_label = window;
  // The lambda shares ownership of the record, so a reply after the test has given up still lands
  // in live memory. Every reply is counted, but the first result is kept.
  inv.reply = [pending](Result<shell::json> r) {
    std::lock_guard lock(pending->mu);
    ++pending->replies;
    if (!pending->result) pending->result = std::move(r);
  };
  (*handler)(std::move(inv));
  return pending;
}

Result<shell::json> wait_call(const std::shared_ptr<PendingCall>& call,
                              std::chrono::milliseconds timeout) {
  // The lock is held just for the look, never while the loop turns, or a reply made there would
  // block on it.
  auto answered = [&] {
    std::lock_guard lock(call->mu);
    return call->result.has_value();
  };
  if (!pump_until(answered, timeout)) return fail("no reply in time");
  // A second reply would be a fault of the plugin: give a late one a moment to show up.
  pump_for(50ms);
  std::lock_guard lock(call->mu);
  EXPECT_EQ(call->replies, 1) << "a command must reply exactly once";
  return *call->result;
}

Result<shell::json> call(const shell::Plugin& plugin, const std::string& command, shell::json args,
                         const std::string& window) {
  return wait_call(start_call(plugin, command, std::move(args), window));
}

fs::path test_folder(const std::string& what) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "none";
  fs::path dir = temp_root() / what / name;
  // Clears what an earlier run of the same test left, as with a repeated run.
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

}  // namespace qrv::test
