// The spawner thread: it makes every child (clone and exec, with the report pipe that carries a
// failed start's reason back), reaps each child as it ends by watching its pidfd, and keeps the
// list of running children that the exit hook stops.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/strings.hpp"
#include "platform/process_internal.hpp"
#include "platform/runtime.hpp"

namespace qrv::platform::process_detail {
namespace {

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
}  // namespace

bool track(const std::shared_ptr<State>& state) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (program_ending()) return false;
  std::erase_if(r.children, [](const std::weak_ptr<State>& w) { return w.expired(); });
  r.children.push_back(state);
  return true;
}

Spawner& Spawner::get() {
  static auto* s = new Spawner;  // leaked, with its thread: children outlive static destruction
  return *s;
}

void Spawner::queue(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
  }
  uint64_t one = 1;
  ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
  (void)ignored;
}

Result<pid_t> Spawner::spawn(const ChildSetup& setup_in) {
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

void Spawner::watch(std::shared_ptr<State> s) {
  s->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, s->pid, 0));
  if (s->pidfd >= 0) ::fcntl(s->pidfd, F_SETFD, FD_CLOEXEC);
  watched_.push_back(std::move(s));
}

Spawner::Spawner() {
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

void Spawner::loop() {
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

}  // namespace qrv::platform::process_detail
