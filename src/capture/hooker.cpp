// The text-hooker host process: finding, starting, addressing and ending it.
#include <cerrno>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "capture/internal.hpp"
#include "common/strings.hpp"
#include "platform/fd.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "platform/trusted_path.hpp"
#include "platform/work_dir.hpp"

namespace qrv::capture {
namespace {

namespace fs = std::filesystem;
using platform::Fd;
using platform::Process;
using platform::Stdio;

constexpr const char* kHost64 = "LunaHostCLI64.exe";
constexpr const char* kHost32 = "LunaHostCLI32.exe";
constexpr const char* kLogName = "quorvilanth_hooker.log";

// What a host under Wine needs beyond the usual child environment.
constexpr std::string_view kHostEnvironmentNames[] = {
    "PATH", "HOME", "USER", "LOGNAME", "LANG", "LANGUAGE", "LC_*", "TZ", "TMPDIR", "DISPLAY",
    "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_*", "DBUS_SESSION_BUS_ADDRESS", "PULSE_SERVER", "WINE*"};

struct ProcessSlot {
  std::mutex mu;
  std::optional<Process> host;
  Fd host_stdin;  // held so the host's input stays open while it runs
};

ProcessSlot& slot() {
  static auto* s = new ProcessSlot;
  return *s;
}

// One attach at a time: the second waits, and its own stop then ends the first's host.
std::mutex& attach_mutex() {
  static auto* m = new std::mutex;
  return *m;
}

void terminate(Process& p) { (void)p.stop(std::chrono::milliseconds(0)); }

bool entry_exists(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

Result<fs::path> find_hooker_dir() {
  std::vector<fs::path> candidates{fs::path("hooker")};
  if (auto exe = platform::current_exe(); exe && exe->has_parent_path()) {
    candidates.push_back(exe->parent_path() / "hooker");
    // The resource directory of an installed program, as the sidecar scripts are found too.
    candidates.push_back(exe->parent_path().parent_path() / "share" / "quorvilanth" / "hooker");
  }
  for (const auto& dir : candidates)
    if (entry_exists(dir / kHost64) && platform::trusted_candidate(dir)) return dir;
  return fail("bundled hooker/ directory not found");
}

void stop_hooker() {
  detail::g_hooker_generation.fetch_add(1);
  std::optional<Process> host;
  Fd host_stdin;
  {
    std::lock_guard lock(slot().mu);
    host.swap(slot().host);
    host_stdin = std::move(slot().host_stdin);
  }
  if (host) terminate(*host);
  detail::cancel_hooker_reader();
  detail::reset_stream_state({}, std::nullopt);
  set_source_state(SourceKind::hooker, SourceState::disconnected);
}

void detach_hooker() { stop_hooker(); }

VoidResult attach_hooker(const AttachRequest& req) {
  if (!detail::hook_exit()) return fail("the program is ending");
  std::lock_guard serial(attach_mutex());
  stop_hooker();
  uint64_t generation = detail::g_hooker_generation.fetch_add(1) + 1;

  std::optional<std::string> code;
  if (req.hookcode) {
    std::string trimmed(trim_unicode_ws(*req.hookcode));
    if (!trimmed.empty()) code = std::move(trimmed);
  }
  // Checked before anything starts: a code with a line break would inject further commands.
  std::string hook_bytes;
  if (code) {
    auto bytes = hook_command_bytes(*code, req.pid);
    if (!bytes) return fail("failed to insert saved hook: " + bytes.error());
    hook_bytes = std::move(*bytes);
  }

  auto dir = find_hooker_dir();
  if (!dir) return fail(dir.error());
  std::error_code ec;
  fs::path abs_dir = fs::absolute(*dir, ec);
  if (ec) abs_dir = *dir;

  auto work = platform::work_dir();
  if (!work) return fail(work.error());
  fs::path log_path = *work / kLogName;
  Fd log(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!log) return fail(os_error_text(errno));

  platform::Command cmd;
  cmd.argv = {(abs_dir / (req.is_x86 ? kHost32 : kHost64)).string()};
  cmd.env = platform::inherited_environment(kHostEnvironmentNames);
  cmd.cwd = abs_dir.string();
  cmd.in = platform::Redirect::pipe();
  cmd.out = platform::Redirect::pipe();
  cmd.err = platform::Redirect::to_fd(log.get());
  auto started = Process::start(cmd);
  if (!started) return fail("could not start the text hooker: " + platform::start_failure_reason(started.error(), cmd.argv[0]));
  Process host = std::move(*started);
  log.reset();

  auto fail_after_start = [&](std::string message) -> VoidResult {
    terminate(host);
    return fail(std::move(message));
  };
  Fd in = std::move(host.pipe(Stdio::in));
  if (!in) return fail_after_start("hooker stdin unavailable");
  auto out = host.stream(Stdio::out, platform::runtime().get_executor());
  if (!out.is_open()) return fail_after_start("hooker stdout unavailable");

  if (auto w = platform::write_all(in.get(), attach_command_bytes(req.pid)); !w)
    return fail_after_start("failed to send attach command: " + w.error());
  if (code) {
    if (auto w = platform::write_all(in.get(), hook_bytes); !w)
      return fail_after_start("failed to insert saved hook: " + w.error());
  }

  detail::reset_stream_state(req.title, code);
  {
    std::lock_guard lock(slot().mu);
    slot().host = std::move(host);
    slot().host_stdin = std::move(in);
  }
  set_source_state(SourceKind::hooker, SourceState::connected);
  // A detach that ran meanwhile (it does not wait for attaches) may have reset the state before
  // this host was in the slot: end it now rather than leave it connected without a reader.
  if (detail::g_hooker_generation.load() != generation) {
    stop_hooker();
    return {};
  }
  detail::spawn_hooker_reader(std::move(out), generation);
  return {};
}

}  // namespace qrv::capture
