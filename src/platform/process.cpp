// The handle on a started child: its start (checks and redirections made ready for the
// spawner), and its wait and stop, which also signal what the child started in its group.
#include "platform/process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <functional>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/strings.hpp"
#include "platform/process_internal.hpp"
#include "platform/runtime.hpp"

namespace qrv::platform {
namespace process_detail {
namespace {

ExitStatus decode(int wstatus) {
  if (WIFEXITED(wstatus)) return {WEXITSTATUS(wstatus), 0};
  if (WIFSIGNALED(wstatus)) return {-1, WTERMSIG(wstatus)};
  return {};
}

bool ended_locked(const State& s) { return s.status || !s.lost.empty(); }

// Ends and reaps the child's guard. Needs s.mu held, and the child not reaped yet: the guard
// kills the child's group if this program dies, so it must be gone before the group's id can
// be given to another process.
void end_guard_locked(State& s) {
  if (s.guard <= 0) return;
  siginfo_t info{};
  // Only a guard that is still ours (running or a zombie) is signalled and reaped; one that
  // someone else reaped behind our back has a pid that may be another process's by now.
  if (::waitid(P_PID, static_cast<id_t>(s.guard), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
    ::kill(s.guard, SIGKILL);
    while (::waitpid(s.guard, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  s.guard = -1;
}

// Reaps the child if it has ended. Needs s.mu held.
bool reap_nohang_locked(State& s) {
  if (ended_locked(s)) return true;
  for (;;) {
    // Looked at first without reaping, so a stopped child's group can still be reached by its
    // id while the child is a zombie holding it.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      if (info.si_pid == 0) return false;
      // The group is ours: what the child left running in it (a helper, a worker) goes with
      // it, whether it was stopped or ended on its own, as it would with this program's end.
      ::kill(-s.pid, SIGKILL);
      end_guard_locked(s);
      int wstatus = 0;
      if (::waitpid(s.pid, &wstatus, WNOHANG) == s.pid) {
        s.status = decode(wstatus);
        s.ended.notify_all();
        return true;
      }
    }
    if (errno == EINTR) continue;
    if (errno != ECHILD) return false;
    // ECHILD: something reaped our child behind our back (SIGCHLD set to SIG_IGN, or a
    // waitpid(-1) elsewhere); its status is gone.
    end_guard_locked(s);
    s.lost = "child " + std::to_string(s.pid) + " of " + s.program + " could not be waited for: " +
             os_error_text(ECHILD);
    s.ended.notify_all();
    return true;
  }
}

void signal_if_running(State& s, int sig) {
  std::lock_guard lock(s.mu);
  if (!ended_locked(s)) signal_group_locked(s, sig);
}

// The spawner thread reaps each child as it ends and wakes these waits; the timed wake-up is
// only a safety net for a child it could not watch.
constexpr auto kRecheck = std::chrono::milliseconds(200);

// Waits until the child has ended or `deadline` has passed; true if it ended.
bool wait_ended(State& s, Clock::time_point deadline) {
  std::unique_lock lock(s.mu);
  while (!reap_nohang_locked(s)) {
    auto now = Clock::now();
    if (now >= deadline) return false;
    s.ended.wait_until(lock, std::min(deadline, now + kRecheck));
  }
  return true;
}

Result<ExitStatus> wait_blocking(State& s) {
  (void)wait_ended(s, Clock::time_point::max());
  return outcome(s);
}

std::mutex& start_seam_mu() {
  static auto* m = new std::mutex;
  return *m;
}
std::function<void()>& start_seam() {
  static auto* f = new std::function<void()>;
  return *f;
}

}  // namespace

void set_start_seam(std::function<void()> seam) {
  std::lock_guard lock(start_seam_mu());
  start_seam() = std::move(seam);
}

// Sends `sig` to the child's process group, or to the child alone if it has left its group.
// Needs s.mu held and the child unreaped: an unreaped child's pid, and with it the group's id,
// cannot be reused, so this never hits another process.
void signal_group_locked(State& s, int sig) {
  if (::kill(-s.pid, sig) != 0 && errno == ESRCH) ::kill(s.pid, sig);
}

bool reap_nohang(State& s) {
  std::lock_guard lock(s.mu);
  return reap_nohang_locked(s);
}

Result<ExitStatus> outcome(State& s) {
  std::lock_guard lock(s.mu);
  if (s.status) return *s.status;
  return fail(s.lost);
}

bool wait_until(std::span<State* const> children, Clock::time_point deadline) {
  bool all = true;
  for (State* s : children) all = wait_ended(*s, deadline) && all;
  return all;
}

bool stop_all_of(std::span<State* const> children, std::chrono::milliseconds grace) {
  for (State* s : children) signal_if_running(*s, SIGTERM);
  if (wait_until(children, Clock::now() + grace)) return true;
  for (State* s : children) signal_if_running(*s, SIGKILL);
  // A child stuck in the kernel may take its time even over SIGKILL; the spawner still reaps
  // it when it ends, and the caller is not held.
  return wait_until(children, Clock::now() + kKillWait);
}

}  // namespace process_detail

using namespace process_detail;

namespace {

void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

// A copy of `fd` numbered 3 or above, so that placing one stream on 0, 1 or 2 in the child can
// never overwrite the source of another.
Result<Fd> above_stdio(int fd) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return fail(os_error_text(errno));
  return Fd(copy);
}

}  // namespace

std::string start_failure_reason(const std::string& error, const std::string& program) {
  std::string lead = "failed to start " + program + ": ";
  return error.starts_with(lead) ? error.substr(lead.size()) : error;
}

Result<Process> Process::start(const Command& cmd) {
  ignore_sigpipe_once();
  if (cmd.argv.empty()) return fail("failed to start a program: no program given");
  const std::string& program = cmd.argv[0];
  auto start_error = [&](const std::string& why) {
    return fail("failed to start " + program + ": " + why);
  };
  // A NUL would silently cut the text short on its way into the child.
  if (std::any_of(cmd.argv.begin(), cmd.argv.end(), has_nul))
    return start_error("an argument contains a NUL byte");
  for (const auto& entry : cmd.env) {
    if (has_nul(entry)) return start_error("an environment entry contains a NUL byte");
    if (entry.find('=') == std::string::npos || entry.front() == '=')
      return start_error("an environment entry is not NAME=value");
  }
  if (has_nul(cmd.cwd)) return start_error("the working directory contains a NUL byte");
  if (program.empty()) return start_error(os_error_text(ENOENT));
  if (!cmd.cwd.empty()) {
    struct stat st {};
    if (::stat(cmd.cwd.c_str(), &st) != 0)
      return start_error("working directory " + cmd.cwd + ": " + os_error_text(errno));
    if (!S_ISDIR(st.st_mode))
      return start_error("working directory " + cmd.cwd + ": " + os_error_text(ENOTDIR));
  }
  auto path = find_program(program, cmd.env);
  if (!path) return start_error(path.error());

  const Redirect* redirects[3] = {&cmd.in, &cmd.out, &cmd.err};
  Fd child_ends[3];
  Fd our_ends[3];
  for (int i = 0; i < 3; ++i) {
    const Redirect& r = *redirects[i];
    Fd end;
    switch (r.kind) {
      case Redirect::Kind::null:
        end.reset(::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
        if (!end) return start_error(os_error_text(errno));
        break;
      case Redirect::Kind::pipe: {
        auto p = pipe_cloexec();
        if (!p) return start_error(p.error());
        end = std::move(i == 0 ? p->read : p->write);
        our_ends[i] = std::move(i == 0 ? p->write : p->read);
        break;
      }
      case Redirect::Kind::fd:
        end.reset(::fcntl(r.fd, F_DUPFD_CLOEXEC, 3));
        if (!end) return start_error(os_error_text(errno));
        break;
    }
    if (end.get() < 3) {
      auto moved = above_stdio(end.get());
      if (!moved) return start_error(moved.error());
      end = std::move(*moved);
    }
    child_ends[i] = std::move(end);
  }

  auto argv = c_strings(cmd.argv);
  auto envp = c_strings(cmd.env);
  ChildSetup setup{path->c_str(), argv.data(), envp.data(), cmd.cwd.empty() ? nullptr : cmd.cwd.c_str(),
                   {child_ends[0].get(), child_ends[1].get(), child_ends[2].get()}, -1, -1};
  if (program_ending()) return start_error(std::string(kEnding));
  {
    std::function<void()> seam;
    {
      std::lock_guard lock(start_seam_mu());
      seam = start_seam();
    }
    if (seam) seam();
  }
  Spawner& spawner = Spawner::get();
  auto started = spawner.call<Result<std::shared_ptr<State>>>([&]() -> Result<std::shared_ptr<State>> {
    auto child = spawner.spawn(setup);
    if (!child) return fail(child.error());
    auto state = std::make_shared<State>();
    state->pid = child->pid;
    state->guard = child->guard;
    state->program = program;
    if (!track(state)) {
      // The exit has taken the list of children already and would never end this one; the
      // spawner may have stopped watching too, so it is reaped here.
      {
        std::lock_guard lock(state->mu);
        signal_group_locked(*state, SIGKILL);
      }
      (void)wait_ended(*state, Clock::now() + kKillWait);
      spawner.watch(state);
      return fail(std::string(kEnding));
    }
    spawner.watch(state);
    return state;
  });
  if (!started) return start_error(started.error());
  Process p(std::move(*started));
  for (int i = 0; i < 3; ++i) p.pipes_[i] = std::move(our_ends[i]);
  return p;
}

Process::Process(Process&& other) noexcept
    : state_(std::move(other.state_)),
      pipes_{std::move(other.pipes_[0]), std::move(other.pipes_[1]), std::move(other.pipes_[2])} {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    finish();
    state_ = std::move(other.state_);
    for (int i = 0; i < 3; ++i) pipes_[i] = std::move(other.pipes_[i]);
  }
  return *this;
}

Process::~Process() { finish(); }

void Process::finish() noexcept {
  // Our ends go first: a child reading its input to the end sees it now.
  for (auto& p : pipes_) p.reset();
  if (state_) (void)stop(kStopGrace);
  state_.reset();
}

pid_t Process::pid() const { return state_ ? state_->pid : -1; }

Fd& Process::pipe(Stdio which) { return pipes_[static_cast<int>(which)]; }

boost::asio::posix::stream_descriptor Process::stream(Stdio which,
                                                      const boost::asio::any_io_executor& ex) {
  boost::asio::posix::stream_descriptor d(ex);
  Fd& end = pipe(which);
  if (!end) return d;
  boost::system::error_code ec;
  d.assign(end.get(), ec);
  if (!ec) end.release();
  return d;
}

Result<ExitStatus> Process::wait() {
  if (!state_) return fail("no child process");
  return wait_blocking(*state_);
}

Result<std::optional<ExitStatus>> Process::try_wait() { return wait_for(std::chrono::milliseconds(0)); }

Result<std::optional<ExitStatus>> Process::wait_for(std::chrono::milliseconds limit) {
  if (!state_) return fail("no child process");
  if (!wait_ended(*state_, Clock::now() + limit)) return std::optional<ExitStatus>();
  auto r = outcome(*state_);
  if (!r) return fail(r.error());
  return std::optional<ExitStatus>(*r);
}

Result<ExitStatus> Process::stop(std::chrono::milliseconds grace) {
  if (!state_) return fail("no child process");
  State* one[] = {state_.get()};
  if (!stop_all_of(one, grace))
    return fail("child " + std::to_string(state_->pid) + " of " + state_->program + " has not ended " +
                std::to_string(kKillWait.count()) + " ms after SIGKILL");
  return outcome(*state_);
}

bool process_running(pid_t pid) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  char buf[512];
  auto n = read_some(fd.get(), buf, sizeof buf - 1);
  if (!n) return false;
  std::string_view stat(buf, *n);
  size_t close = stat.rfind(')');
  return close != std::string_view::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

}  // namespace qrv::platform
