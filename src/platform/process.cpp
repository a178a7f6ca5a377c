#include "platform/process.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/strings.hpp"
#include "platform/runtime.hpp"

extern char** environ;

namespace qrv::platform {

using Clock = std::chrono::steady_clock;

// Lock order: a State's mutex may be taken while nothing else is held; the registry's mutex is
// never held while a State's is taken, nor the other way round; the spawner's queue lock is
// held only to queue and take jobs.
struct Process::State {
  pid_t pid = -1;  // also the id of the child's process group
  std::string program;
  std::mutex mu;
  std::condition_variable ended;  // notified once status or lost is set
  // Set once the child is reaped (or found reaped by someone else): from then on its pid may
  // belong to another process, so nothing signals or waits for it again.
  std::optional<ExitStatus> status;
  std::string lost;
  // Set by stop(): what is left of the child's group when the child ends goes with it.
  bool stopping = false;
  int pidfd = -1;  // the spawner thread's, to learn of the child's end
};

namespace {

using State = Process::State;

constexpr std::string_view kEnding = "the program is ending";

ExitStatus decode(int wstatus) {
  if (WIFEXITED(wstatus)) return {WEXITSTATUS(wstatus), 0};
  if (WIFSIGNALED(wstatus)) return {-1, WTERMSIG(wstatus)};
  return {};
}

bool ended_locked(const State& s) { return s.status || !s.lost.empty(); }

// Sends `sig` to the child's process group, or to the child alone if it has left its group.
// Needs s.mu held and the child unreaped: an unreaped child's pid, and with it the group's id,
// cannot be reused, so this never hits another process.
void signal_group_locked(State& s, int sig) {
  if (::kill(-s.pid, sig) != 0 && errno == ESRCH) ::kill(s.pid, sig);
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
      if (s.stopping) ::kill(-s.pid, SIGKILL);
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
    s.lost = "child " + std::to_string(s.pid) + " of " + s.program + " could not be waited for: " +
             os_error_text(errno);
    s.ended.notify_all();
    return true;
  }
}

bool reap_nohang(State& s) {
  std::lock_guard lock(s.mu);
  return reap_nohang_locked(s);
}

void signal_if_running(State& s, int sig) {
  std::lock_guard lock(s.mu);
  s.stopping = true;
  if (!ended_locked(s)) signal_group_locked(s, sig);
}

Result<ExitStatus> outcome(State& s) {
  std::lock_guard lock(s.mu);
  if (s.status) return *s.status;
  return fail(s.lost);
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

// True if every child ended before `deadline`.
bool wait_until(std::span<State* const> children, Clock::time_point deadline) {
  bool all = true;
  for (State* s : children) all = wait_ended(*s, deadline) && all;
  return all;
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
  }
  std::vector<State*> children;
  for (auto& s : held) children.push_back(s.get());
  stop_all_of(children, kStopGrace);
}

// False once the program is ending: the exit hook has then taken (or is taking) the list, so a
// child that comes now would be missed; the caller ends it instead.
bool track(const std::shared_ptr<State>& state) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (program_ending()) return false;
  std::erase_if(r.children, [](const std::weak_ptr<State>& w) { return w.expired(); });
  r.children.push_back(state);
  return true;
}

// What a child needs between its creation and exec, prepared beforehand: it shares our memory
// and may not allocate or take locks.
struct ChildSetup {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* cwd;  // nullptr: stay
  int fds[3];       // each 3 or above
  int report_fd;    // gets errno when exec (or a step before it) fails
  pid_t parent;
};

[[noreturn]] void child_fails(const ChildSetup& c, int err) {
  ssize_t ignored = ::write(c.report_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

// Runs in the new child on a stack of its own while the spawner thread waits (CLONE_VFORK), with
// every signal blocked, as the spawner thread has them.
__attribute__((no_sanitize("address"))) int child_main(void* arg) {
  const ChildSetup& c = *static_cast<const ChildSetup*>(arg);
  // Follows the spawner thread, which lives as long as the program: when the program ends, by
  // whatever means, so does the child.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fails(c, errno);
  // The program may have died before the line above took hold.
  if (::getppid() != c.parent) ::_exit(127);
  // A group of its own, so that a stop reaches whatever the child starts too.
  if (::setpgid(0, 0) != 0) child_fails(c, errno);
  for (int i = 0; i < 3; ++i)
    if (::dup2(c.fds[i], i) < 0) child_fails(c, errno);
  if (c.cwd && ::chdir(c.cwd) != 0) child_fails(c, errno);
  // Descriptors other code opened without O_CLOEXEC never reach the program.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    struct rlimit lim {};
    rlim_t top = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 ? std::min<rlim_t>(lim.rlim_cur, 65536) : 1024;
    for (int fd = 3; fd < static_cast<int>(top); ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  // exec resets handled signals to the default but keeps ignored ones (our SIGPIPE).
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(c.path, c.argv, c.envp);
  child_fails(c, errno);
}

// The one thread that starts children, for the life of the program (a child's death signal on
// its parent's end follows the thread that made it), and that reaps each child as it ends.
class Spawner {
 public:
  static Spawner& get() {
    static auto* s = new Spawner;  // leaked, with its thread: children outlive static destruction
    return *s;
  }

  // Runs `job` on the spawner thread and returns what it returns (or throws what it throws,
  // here: the spawner thread goes on).
  template <class T>
  T call(std::function<T()> job) {
    std::promise<T> done;
    auto result = done.get_future();
    {
      std::lock_guard lock(mu_);
      jobs_.push_back([&] {
        try {
          done.set_value(job());
        } catch (...) {
          done.set_exception(std::current_exception());
        }
      });
    }
    uint64_t one = 1;
    ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
    (void)ignored;
    return result.get();
  }

  // Spawner thread only.
  Result<pid_t> spawn(const ChildSetup& setup_in) {
    auto report = pipe_cloexec();
    if (!report) return fail(report.error());
    ChildSetup setup = setup_in;
    setup.report_fd = report->write.get();
    setup.parent = ::getpid();
    pid_t pid = ::clone(child_main, stack_top_, CLONE_VM | CLONE_VFORK | SIGCHLD, &setup);
    if (pid < 0) return fail(os_error_text(errno));
    report->write.reset();
    // Empty at end of file: the exec worked and closed the child's end.
    int child_err = 0;
    auto n = read_some(report->read.get(), &child_err, sizeof child_err);
    if (n && *n == sizeof child_err) {
      int wstatus = 0;
      while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
      }
      return fail(os_error_text(child_err));
    }
    return pid;
  }

  // Spawner thread only: from now on the child is reaped as soon as it ends.
  void watch(std::shared_ptr<State> s) {
    s->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, s->pid, 0));
    if (s->pidfd >= 0) ::fcntl(s->pidfd, F_SETFD, FD_CLOEXEC);
    watched_.push_back(std::move(s));
  }

 private:
  Spawner() {
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    constexpr size_t kStack = 256 * 1024;
    void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (!wake_ || stack == MAP_FAILED) {
      std::fprintf(stderr, "[process] cannot set up the child spawner: %s\n", os_error_text(errno).c_str());
      std::abort();
    }
    stack_top_ = static_cast<char*>(stack) + kStack;
    std::thread([this] { loop(); }).detach();
    add_exit_hook(ExitStage::children, "child processes", stop_every_child);
  }

  void loop() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
    std::vector<pollfd> fds;
    for (;;) {
      fds.assign(1, pollfd{wake_.get(), POLLIN, 0});
      bool unwatched = false;
      for (auto& s : watched_) {
        fds.push_back({s->pidfd, POLLIN, 0});
        unwatched |= s->pidfd < 0;
      }
      if (::poll(fds.data(), fds.size(), unwatched ? 100 : -1) < 0 && errno != EINTR) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (fds[0].revents) {
        uint64_t count = 0;
        ssize_t ignored = ::read(wake_.get(), &count, sizeof count);
        (void)ignored;
        std::deque<std::function<void()>> jobs;
        {
          std::lock_guard lock(mu_);
          jobs.swap(jobs_);
        }
        for (auto& job : jobs) job();
      }
      std::erase_if(watched_, [](const std::shared_ptr<State>& s) {
        if (!reap_nohang(*s)) return false;
        if (s->pidfd >= 0) ::close(s->pidfd);
        return true;
      });
    }
  }

  Fd wake_;
  char* stack_top_ = nullptr;
  std::mutex mu_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::shared_ptr<State>> watched_;  // spawner thread only
};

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
  Spawner& spawner = Spawner::get();
  auto started = spawner.call<Result<std::shared_ptr<State>>>([&]() -> Result<std::shared_ptr<State>> {
    auto pid = spawner.spawn(setup);
    if (!pid) return fail(pid.error());
    auto state = std::make_shared<State>();
    state->pid = *pid;
    state->program = program;
    bool tracked = track(state);
    if (!tracked) {
      std::lock_guard lock(state->mu);
      state->stopping = true;
      signal_group_locked(*state, SIGKILL);
    }
    spawner.watch(state);
    if (!tracked) return fail(std::string(kEnding));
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
                             std::string cwd, std::chrono::milliseconds timeout,
                             CaptureLimits limits) {
  auto piped_if = [](size_t limit) { return limit == 0 ? Redirect::null() : Redirect::pipe(); };
  Command cmd{std::move(argv), std::move(env), std::move(cwd), Redirect::null(),
              piped_if(limits.out), piped_if(limits.err)};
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
  const size_t keep[2] = {limits.out, limits.err};
  // Cut back to the kept tail now and then rather than at every read, so the copying stays
  // small next to the reading.
  auto cut = [&](int i, size_t slack) {
    if (keep[i] != SIZE_MAX && sinks[i]->size() > keep[i] + slack)
      sinks[i]->erase(0, sinks[i]->size() - keep[i]);
  };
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
      if (*n == 0) {
        ends[i]->reset();
      } else {
        sinks[i]->append(buf.data(), *n);
        cut(i, std::max<size_t>(keep[i], 1 << 20));
      }
    }
  }
  for (int i = 0; i < 2; ++i) cut(i, 0);
  // Both outputs are closed; the child is normally gone too, but one that closed them and
  // went on running must not hold the caller past the time limit.
  State* one[] = {p->state_.get()};
  if (!wait_until(one, deadline)) return timed_out();
  auto status = p->wait();
  if (!status) return fail(status.error());
  c.status = *status;
  return c;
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
