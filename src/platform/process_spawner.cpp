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
  bool taken = false;  // the exit hook has the list: a child tracked now would be missed
};

Registry& registry() {
  static auto* r = new Registry;  // leaked: children may still be stopped while statics go
  return *r;
}

void stop_every_child() {
  // A start that is under way on the spawner thread finishes first, so a child whose command
  // already waits on it is stopped here like every other, not refused after it ran; starts
  // that come later are refused (the program is ending).
  Spawner::get().call<int>([] { return 0; });
  std::vector<std::shared_ptr<State>> held;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    r.taken = true;
    for (auto& weak : r.children)
      if (auto s = weak.lock()) held.push_back(std::move(s));
    r.children.clear();
  }
  std::vector<State*> children;
  for (auto& s : held) children.push_back(s.get());
  (void)stop_all_of(children, kStopGrace);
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
  // Follows the spawner thread, which lives until the exit has ended every child: when the
  // program ends, by whatever means, so does the child (its guard then ends what it started).
  if (c.death_signal != 0) {
    if (::prctl(PR_SET_PDEATHSIG, c.death_signal) != 0) child_fails(c, errno);
    // The program may have died before the line above took hold.
    if (::getppid() != c.parent) ::_exit(127);
  }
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
  if (c.exec_fd >= 0)
    ::syscall(SYS_execveat, c.exec_fd, "", c.argv, c.envp, AT_EMPTY_PATH);
  else
    ::execve(c.path, c.argv, c.envp);
  child_fails(c, errno);
}

// The guard program's bytes, linked in from the build (process_guard_image.S).
extern "C" const unsigned char qrv_process_guard_image[];
extern "C" const unsigned char qrv_process_guard_image_end[];

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

// The guard program in a sealed memory file, ready to run.
Result<Fd> make_guard_image() {
  Fd fd(::memfd_create("qrv-child-guard", MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC));
  // Kernels older than the flag refuse it; their memory files are executable anyway.
  if (!fd && errno == EINVAL) fd.reset(::memfd_create("qrv-child-guard", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) return fail(os_error_text(errno));
  std::string_view image(reinterpret_cast<const char*>(qrv_process_guard_image),
                         static_cast<size_t>(qrv_process_guard_image_end - qrv_process_guard_image));
  if (auto wrote = write_all(fd.get(), image); !wrote) return fail(wrote.error());
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    return fail(os_error_text(errno));
  return fd;
}

}  // namespace

bool track(const std::shared_ptr<State>& state) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (r.taken) return false;
  std::erase_if(r.children, [](const std::weak_ptr<State>& w) { return w.expired(); });
  r.children.push_back(state);
  return true;
}

Spawner& Spawner::get() {
  static auto* s = new Spawner;  // leaked: the exit joins its thread, statics go after
  return *s;
}

void Spawner::queue(std::function<void()> job) {
  {
    std::unique_lock lock(mu_);
    if (stopping_) {
      // Only a start that began before the exit gets here; it finds the program ending and
      // ends its child at once, so the thread it runs on matters no longer.
      lock.unlock();
      job();
      return;
    }
    jobs_.push_back(std::move(job));
  }
  uint64_t one = 1;
  ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
  (void)ignored;
}

Result<Started> Spawner::spawn(const ChildSetup& setup) {
  auto pid = launch(setup);
  if (!pid) return fail(pid.error());
  return Started{*pid, start_guard(*pid)};
}

pid_t Spawner::start_guard(pid_t child) {
  auto no_guard = [&](const std::string& why) {
    static std::once_flag said;
    std::call_once(said, [&] {
      std::fprintf(stderr,
                   "[process] a child runs without its guard (%s): what it starts may outlive "
                   "this program if it is killed\n",
                   why.c_str());
    });
    return -1;
  };
  if (!guard_tried_) {
    guard_tried_ = true;
    auto image = make_guard_image();
    if (!image) return no_guard("the guard cannot be made: " + image.error());
    guard_image_ = std::move(*image);
  }
  if (!guard_image_) return no_guard("the guard cannot be made");
  std::string parent = std::to_string(::getpid());
  std::string group = std::to_string(child);
  char name[] = "qrv-child-guard";
  char* argv[] = {name, parent.data(), group.data(), nullptr};
  char* envp[] = {nullptr};
  // The guard asks for its own death signal once it can take it; it stays out of the way of
  // any folder the program's working directory is on.
  ChildSetup setup{nullptr, argv, envp, "/", {null_.get(), null_.get(), null_.get()}, -1, -1,
                   guard_image_.get(), 0};
  auto pid = launch(setup);
  if (!pid) return no_guard(pid.error());
  return *pid;
}

Result<pid_t> Spawner::launch(const ChildSetup& setup_in) {
  auto report = pipe_cloexec();
  if (!report) return fail(report.error());
  ChildSetup setup = setup_in;
  setup.report_fd = report->write.get();
  std::lock_guard one_stack(stack_mu_);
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
  // Numbered 3 or above, as a child's streams must be before they are placed.
  null_.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null_ && null_.get() < 3) null_.reset(::fcntl(null_.get(), F_DUPFD_CLOEXEC, 3));
  constexpr size_t kStack = 256 * 1024;
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (!wake_ || !null_ || stack == MAP_FAILED) {
    std::fprintf(stderr, "[process] cannot set up the child spawner: %s\n", os_error_text(errno).c_str());
    std::abort();
  }
  stack_top_ = static_cast<char*>(stack) + kStack;
  thread_ = OwnedThread("child spawner", [this] { loop(); });
  bool hooked = add_exit_hook(ExitStage::children, "child processes", [this] {
    stop_every_child();
    stop_and_join(std::chrono::milliseconds(1000));
  });
  // The first start came after the exit's children stage began: nothing would ever take the
  // list of children, so none may join it.
  if (!hooked) {
    std::lock_guard lock(registry().mu);
    registry().taken = true;
  }
}

void Spawner::stop_and_join(std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  uint64_t one = 1;
  ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
  (void)ignored;
  (void)thread_.join_for(limit);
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
      std::lock_guard lock(mu_);
      if (stopping_ && jobs_.empty()) return;
    }
    std::erase_if(watched_, [](const std::shared_ptr<State>& s) {
      if (!reap_nohang(*s)) return false;
      if (s->pidfd >= 0) ::close(s->pidfd);
      return true;
    });
  }
}

}  // namespace qrv::platform::process_detail
