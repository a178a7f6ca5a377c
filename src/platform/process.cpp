#include "platform/process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/strings.hpp"
#include "platform/runtime.hpp"

extern char** environ;

namespace qrv::platform {

using Clock = std::chrono::steady_clock;

// Lock order: a State's mutex may be taken while nothing else is held; the registry's mutex is
// never held while a State's is taken, nor the other way round.
struct Process::State {
  pid_t pid = -1;
  std::string program;
  std::mutex mu;
  // Set once the child is reaped (or found reaped by someone else): from then on its pid may
  // belong to another process, so nothing signals or waits for it again.
  std::optional<ExitStatus> status;
  std::string lost;
};

namespace {

using State = Process::State;

ExitStatus decode(int wstatus) {
  if (WIFEXITED(wstatus)) return {WEXITSTATUS(wstatus), 0};
  if (WIFSIGNALED(wstatus)) return {-1, WTERMSIG(wstatus)};
  return {};
}

bool ended_locked(const State& s) { return s.status || !s.lost.empty(); }

// Reaps the child if it has ended. Needs s.mu held.
bool reap_nohang_locked(State& s) {
  if (ended_locked(s)) return true;
  for (;;) {
    int wstatus = 0;
    pid_t r = ::waitpid(s.pid, &wstatus, WNOHANG);
    if (r == s.pid) {
      s.status = decode(wstatus);
      return true;
    }
    if (r == 0) return false;
    if (errno == EINTR) continue;
    // ECHILD: something reaped our child behind our back (SIGCHLD set to SIG_IGN, or a
    // waitpid(-1) elsewhere); its status is gone.
    s.lost = "child " + std::to_string(s.pid) + " of " + s.program + " could not be waited for: " +
             os_error_text(errno);
    return true;
  }
}

bool reap_nohang(State& s) {
  std::lock_guard lock(s.mu);
  return reap_nohang_locked(s);
}

void signal_if_running(State& s, int sig) {
  std::lock_guard lock(s.mu);
  // An unreaped child's pid cannot be reused, so this never hits another process.
  if (!ended_locked(s)) ::kill(s.pid, sig);
}

Result<ExitStatus> outcome(State& s) {
  std::lock_guard lock(s.mu);
  if (s.status) return *s.status;
  return fail(s.lost);
}

Result<ExitStatus> wait_blocking(State& s) {
  for (;;) {
    if (reap_nohang(s)) return outcome(s);
    // Blocks without reaping and without the lock, so stop() and try_wait() from other threads
    // go on meanwhile; the reap itself happens under the lock above.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOWAIT) != 0 &&
        errno != EINTR && errno != ECHILD)
      return fail(os_error_text(errno));
  }
}

// Polls until every child has ended or `deadline` has passed; true if all ended.
bool wait_until(std::span<State* const> children, Clock::time_point deadline) {
  auto step = std::chrono::milliseconds(1);
  for (;;) {
    bool all = std::all_of(children.begin(), children.end(),
                           [](State* s) { return reap_nohang(*s); });
    if (all) return true;
    auto now = Clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(step, deadline - now));
    step = std::min(step * 2, std::chrono::milliseconds(50));
  }
}

void stop_all_of(std::span<State* const> children, std::chrono::milliseconds grace) {
  for (State* s : children) signal_if_running(*s, SIGTERM);
  if (wait_until(children, Clock::now() + grace)) return;
  for (State* s : children) signal_if_running(*s, SIGKILL);
  for (State* s : children) (void)wait_blocking(*s);
}

struct Registry {
  std::mutex mu;
  std::vector<std::weak_ptr<State>> children;
  bool hook_added = false;
};

Registry& registry() {
  static auto* r = new Registry;  // leaked: children may still be stopped while statics go
  return *r;
}

void stop_every_child() {
  std::vector<std::shared_ptr<State>> held;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    for (auto& weak : r.children)
      if (auto s = weak.lock()) held.push_back(std::move(s));
    r.children.clear();
    // Exit hooks run once; a child started after this one ran gets the hook added again.
    r.hook_added = false;
  }
  std::vector<State*> children;
  for (auto& s : held) children.push_back(s.get());
  stop_all_of(children, kStopGrace);
}

void track(const std::shared_ptr<State>& state) {
  bool add_hook = false;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    std::erase_if(r.children, [](const std::weak_ptr<State>& w) { return w.expired(); });
    r.children.push_back(state);
    add_hook = !std::exchange(r.hook_added, true);
  }
  if (add_hook) add_exit_hook("child processes", stop_every_child);
}

void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

// The program's path as execvp would find it, but in the child's PATH. Relative PATH entries
// are skipped: they would make the program depend on whichever folder the child starts in.
Result<std::string> find_program(const std::string& name, const std::vector<std::string>& env) {
  if (name.find('/') != std::string::npos) return name;
  std::string_view path;
  for (const auto& entry : env)
    if (entry.starts_with("PATH=")) {
      path = std::string_view(entry).substr(5);
      break;
    }
  int err = ENOENT;
  while (!name.empty() && !path.empty()) {
    size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    path = colon == std::string_view::npos ? std::string_view() : path.substr(colon + 1);
    if (!dir.starts_with('/')) continue;
    std::string candidate = std::string(dir) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    err = EACCES;
  }
  return fail(os_error_text(err));
}

// A copy of `fd` numbered 3 or above, so that placing one stream on 0, 1 or 2 in the child can
// never overwrite the source of another.
Result<Fd> above_stdio(int fd) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return fail(os_error_text(errno));
  return Fd(copy);
}

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnActions() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnActions() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

std::vector<char*> c_strings(const std::vector<std::string>& list) {
  std::vector<char*> out;
  out.reserve(list.size() + 1);
  for (const auto& s : list) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::vector<std::string> inherited_environment(std::span<const std::string_view> names) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = entry.substr(0, eq);
    if (name == "GEMINI_API_KEY") continue;
    bool wanted = std::any_of(names.begin(), names.end(), [&](std::string_view pattern) {
      if (pattern.ends_with('*')) return name.starts_with(pattern.substr(0, pattern.size() - 1));
      return name == pattern;
    });
    if (wanted) out.emplace_back(entry);
  }
  return out;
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

  SpawnActions sa;
  for (int i = 0; i < 3; ++i) posix_spawn_file_actions_adddup2(&sa.actions, child_ends[i].get(), i);
  if (!cmd.cwd.empty()) posix_spawn_file_actions_addchdir_np(&sa.actions, cmd.cwd.c_str());
  // Descriptors other code opened without O_CLOEXEC never reach the child.
  posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&sa.attr, &none);
  // Also undoes our ignored SIGPIPE, which the child would otherwise inherit.
  posix_spawnattr_setsigdefault(&sa.attr, &all);
  posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  auto argv = c_strings(cmd.argv);
  auto envp = c_strings(cmd.env);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path->c_str(), &sa.actions, &sa.attr, argv.data(), envp.data());
  if (rc != 0) return start_error(os_error_text(rc));

  auto state = std::make_shared<State>();
  state->pid = pid;
  state->program = program;
  track(state);
  Process p(std::move(state));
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

Result<std::optional<ExitStatus>> Process::try_wait() {
  if (!state_) return fail("no child process");
  if (!reap_nohang(*state_)) return std::optional<ExitStatus>();
  auto r = outcome(*state_);
  if (!r) return fail(r.error());
  return std::optional<ExitStatus>(*r);
}

Result<ExitStatus> Process::stop(std::chrono::milliseconds grace) {
  if (!state_) return fail("no child process");
  State* one[] = {state_.get()};
  stop_all_of(one, grace);
  return outcome(*state_);
}

Result<Captured> run_capture(std::vector<std::string> argv, std::vector<std::string> env,
                             std::string cwd, std::chrono::milliseconds timeout) {
  Command cmd{std::move(argv), std::move(env), std::move(cwd), Redirect::null(), Redirect::pipe(),
              Redirect::pipe()};
  auto p = Process::start(cmd);
  if (!p) return fail(p.error());
  // Bounded so that a "never" given as a huge duration cannot overflow the clock.
  const auto deadline =
      Clock::now() + std::min<std::chrono::milliseconds>(timeout, std::chrono::hours(24 * 365));
  auto timed_out = [&]() -> Result<Captured> {
    (void)p->stop(kStopGrace);
    return fail(cmd.argv[0] + " did not finish within " + std::to_string(timeout.count()) + " ms");
  };

  Captured c;
  Fd* ends[2] = {&p->pipe(Stdio::out), &p->pipe(Stdio::err)};
  std::string* sinks[2] = {&c.out, &c.err};
  std::string buf(65536, '\0');
  for (;;) {
    pollfd fds[2];
    int open = 0;
    for (int i = 0; i < 2; ++i) {
      fds[i] = {ends[i]->get(), POLLIN, 0};
      if (*ends[i]) ++open;
    }
    if (open == 0) break;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return timed_out();
    int r = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 60'000)));
    if (r < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      (void)p->stop(kStopGrace);
      return fail(os_error_text(err));
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      auto n = read_some(fds[i].fd, buf.data(), buf.size());
      if (!n) {
        (void)p->stop(kStopGrace);
        return fail(n.error());
      }
      if (*n == 0)
        ends[i]->reset();
      else
        sinks[i]->append(buf.data(), *n);
    }
  }
  // Both outputs are closed; the child is normally gone too, but one that closed them and
  // went on running must not hold the caller past the time limit.
  State* one[] = {p->state_.get()};
  if (!wait_until(one, deadline)) return timed_out();
  auto status = p->wait();
  if (!status) return fail(status.error());
  c.status = *status;
  return c;
}

}  // namespace qrv::platform
