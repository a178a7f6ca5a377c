#pragma once
// Child processes: the one way this program starts another (the text-hooker host, the OCR and
// Whisper sidecars, ffmpeg, ffprobe).
//
// Every child is made by one thread that lives as long as the program (the "spawner"), with
// clone(CLONE_VM | CLONE_VFORK) and exec: no copy of this large, multi-threaded program is
// made, and a failed exec (or a failed step before it) is reported back through a pipe, after
// the failed child is reaped, so a failure to start is an error here, never a child that exits
// at once. Before exec the child asks for SIGKILL on its parent's end (which follows the thread
// that made it, hence the one long-lived thread), so no child outlives the program, however the
// program ends; and it takes a process group of its own, so that a stop reaches what the child
// started too. Beside each child runs a guard, a small program of ours (process_guard.c) that
// kills the child's whole group when this program dies, SIGKILL and SIGABRT included, so what
// the child started in its group ends with the program as well. The guard is a child of this
// program too, but invisible to callers: the pid, the status, the group and the streams are
// the child's own, and the guard is ended and reaped with the child. The group is the child's
// and ours: when the child ends, by a stop or on its own, whatever still runs in its group is
// killed as it is reaped. What leaves the group on purpose (a new session or group) is beyond
// its reach.
//
// The child gets exactly what the caller passes: its argument list, its environment (never
// this program's own wholesale, so the API key cannot reach a child by accident) and its
// working directory. Its standard streams are /dev/null unless a pipe or a given descriptor is
// asked for; every other descriptor is closed in the child, and signal dispositions and the
// signal mask are reset to the defaults.
//
// Reaping: only our own children, each by its pid (never waitpid(-1), no SIGCHLD handler), so
// children that other code starts and waits for are left alone. The spawner thread reaps each
// child as soon as it ends (watching a pidfd), so none lingers as a zombie until its owner next
// looks. Every child still running when the program ends is stopped by an exit hook
// (platform::run_exit_hooks); once the program is ending no child is started any more. SIGPIPE
// is ignored process-wide from the first start on, so writing to a dead child's pipe gives
// EPIPE instead of ending the program.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "common/result.hpp"
#include "platform/fd.hpp"

namespace qrv::platform {

// Where one of the child's standard streams goes.
struct Redirect {
  enum class Kind { null, pipe, fd };
  Kind kind = Kind::null;
  int fd = -1;  // Kind::fd: borrowed; the child gets a copy, the caller keeps and closes it

  static Redirect null() { return {}; }
  static Redirect pipe() { return {Kind::pipe, -1}; }
  // A descriptor of the caller's, e.g. an open log file, or 2 for this program's stderr.
  static Redirect to_fd(int fd) { return {Kind::fd, fd}; }
};

struct Command {
  // argv[0] is the program: a path if it holds a '/', else a name looked up in the PATH of
  // `env` (not this program's PATH).
  std::vector<std::string> argv;
  // "NAME=value" entries, exactly what the child gets; see inherited_environment().
  std::vector<std::string> env;
  // Empty: this program's working directory. A relative program path is taken from here.
  std::string cwd;
  Redirect in, out, err;
};

struct ExitStatus {
  int code = -1;   // the exit code, or -1 when a signal ended the child
  int signal = 0;  // the signal that ended the child, or 0
  bool success() const { return code == 0; }
  bool operator==(const ExitStatus&) const = default;
};

// Names of variables a child may take from this program's environment: what tools need to find
// their programs, the display, the sound server and the locale. A trailing '*' matches a prefix.
inline constexpr std::string_view kChildEnvironmentNames[] = {
    "PATH", "HOME", "USER", "LOGNAME", "LANG", "LANGUAGE", "LC_*", "TZ", "TMPDIR", "DISPLAY",
    "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_*", "DBUS_SESSION_BUS_ADDRESS", "PULSE_SERVER"};

// The "NAME=value" entries of this program's environment whose names match `names`.
// GEMINI_API_KEY is never among them, whatever `names` says.
// Thread rule: any thread, as long as no thread changes the environment (setenv) meanwhile.
std::vector<std::string> inherited_environment(
    std::span<const std::string_view> names = kChildEnvironmentNames);

enum class Stdio { in, out, err };

inline constexpr std::chrono::milliseconds kStopGrace{2000};
// How long a child is given after SIGKILL to end before a stop gives up on it (one stuck in the
// kernel); it is still reaped whenever it ends.
inline constexpr std::chrono::milliseconds kKillWait{1000};
// The time limit of a run that has none of its own (a transcode takes as long as the video
// needs): a year, so that adding it to the clock cannot overflow.
inline constexpr std::chrono::milliseconds kNoTimeLimit = std::chrono::hours(24 * 365);

// How much of each output run_capture keeps: the last `out` and `err` bytes. 0 sends that
// stream to /dev/null. However much the child writes, no more than this (and one read's worth)
// is held at any time.
struct CaptureLimits {
  size_t out = SIZE_MAX;
  size_t err = SIZE_MAX;
};

struct Captured {
  ExitStatus status;
  std::string out;
  std::string err;
};

// A started child. Move-only; the destructor (and assigning over a Process) stops the child
// it holds with stop(kStopGrace), so it may block for that long: not on the main thread while
// the child may still run.
//
// The system's reason alone out of Process::start's "failed to start {program}: {why}", for
// callers whose message names the program in words of their own.
std::string start_failure_reason(const std::string& error, const std::string& program);

// Thread rule: pid(), wait(), try_wait() and stop() may be called from any thread, also at the
// same time, as long as the Process is neither moved nor destroyed meanwhile. The pipe ends
// (pipe(), stream()) belong to the thread that owns the Process.
class Process {
 public:
  // Starts the child; the error names the program and the system's reason ("the program is
  // ending" once run_exit_hooks has begun). Thread rule: any thread.
  static Result<Process> start(const Command& cmd);

  Process() = default;
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();

  // -1 for an empty (moved-from) Process. Thread rule: any thread.
  pid_t pid() const;

  // Our end of a piped stream (empty when that stream was not piped or was taken). Close
  // pipe(Stdio::in) to give the child end of file; move it out to keep it elsewhere.
  // Thread rule: the owning thread.
  Fd& pipe(Stdio which);
  // Our end of a piped stream as an Asio descriptor on `ex`, for asynchronous reads and
  // writes; the pipe end moves into it (pipe(which) is empty afterwards). Not open if the
  // stream was not piped. Thread rule: the owning thread; the descriptor then follows Asio's.
  boost::asio::posix::stream_descriptor stream(Stdio which, const boost::asio::any_io_executor& ex);

  // Blocks until the child ends, reaps it and returns how it ended (again on later calls).
  // Thread rule: any thread but the main one.
  Result<ExitStatus> wait();
  // The status if the child has ended (reaping it), nothing while it runs. Never blocks.
  // Thread rule: any thread.
  Result<std::optional<ExitStatus>> try_wait();
  // The status once the child has ended (reaping it), woken as soon as it ends; nothing if it
  // still runs when `limit` has passed. Thread rule: any thread but the main one (or with a
  // limit the main loop can afford).
  Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds limit);
  // SIGTERM to the child's process group, then SIGKILL once `grace` has passed; always reaps.
  // Whatever is left of the group when the child has ended gets SIGKILL. Blocks for up to
  // `grace` and kKillWait; a child that has not ended kKillWait after SIGKILL (stuck in the
  // kernel) fails the stop, and is reaped whenever it ends.
  // Thread rule: any thread but the main one (or with a grace the main loop can afford).
  Result<ExitStatus> stop(std::chrono::milliseconds grace = kStopGrace);

  struct State;

 private:
  explicit Process(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void finish() noexcept;
  friend Result<Captured> run_capture(std::vector<std::string>, std::vector<std::string>,
                                      std::string, std::chrono::milliseconds, CaptureLimits);
  std::shared_ptr<State> state_;
  Fd pipes_[3];
};

// Runs a child to its end with standard input from /dev/null and returns its status and both
// outputs, read at the same time so neither pipe can fill and stall the child. A child still
// running (or still holding its outputs open) after `timeout` is stopped and an error returned.
// Thread rule: any thread; blocks, so never on the main thread.
Result<Captured> run_capture(std::vector<std::string> argv, std::vector<std::string> env,
                             std::string cwd, std::chrono::milliseconds timeout,
                             CaptureLimits limits = {});

// How much of a child's output a message carries at most: its last 64 KiB. A program that
// floods its standard error cannot make a reply of hundreds of megabytes.
inline constexpr size_t kOutputTextTail = 64 * 1024;

// A child's standard error for a failure message: its last kOutputTextTail bytes (from the
// first whole character on), lossily decoded, trimmed. Thread rule: any thread.
std::string trimmed_stderr(std::string_view err);
// What a failed run said: its trimmed standard error, or, when it printed nothing and a signal
// ended it, "ended by signal " and the signal's name (SIGKILL). Thread rule: any thread.
std::string run_failure_text(int signal, std::string_view err);

// True while process `pid` (any process, not only ours) exists and is not a zombie: one whose
// parent does not reap it counts as ended. Thread rule: any thread.
bool process_running(pid_t pid);

}  // namespace qrv::platform
