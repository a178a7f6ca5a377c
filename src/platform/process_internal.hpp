#pragma once
// What the parts of the process layer share among themselves: a child's state, the waits and
// signals on it, the list of running children and the spawner thread. Not for other rooms.
#include <chrono>
#include <csignal>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.hpp"
#include "platform/owned_thread.hpp"
#include "platform/process.hpp"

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
  int pidfd = -1;  // the spawner thread's, to learn of the child's end
  // The child's guard (see process_guard.c), -1 when none could be started. It is ended and
  // reaped just before the child is, never after.
  pid_t guard = -1;
};

namespace process_detail {

using State = Process::State;

inline constexpr std::string_view kEnding = "the program is ending";

// --- one child's end (process.cpp) ---

// Sends `sig` to the child's process group, or to the child alone if it has left its group.
// Needs s.mu held and the child unreaped: an unreaped child's pid, and with it the group's id,
// cannot be reused, so this never hits another process.
void signal_group_locked(State& s, int sig);
// Reaps the child if it has ended; true once it has.
bool reap_nohang(State& s);
// The child's status once it has ended, or why it could not be had.
Result<ExitStatus> outcome(State& s);
// True if every child ended before `deadline`.
bool wait_until(std::span<State* const> children, Clock::time_point deadline);
// SIGTERM to each child's group, SIGKILL to those left after `grace`; reaps them all. False
// when one has not ended kKillWait after its SIGKILL (it is reaped once it does end).
bool stop_all_of(std::span<State* const> children, std::chrono::milliseconds grace);

// For tests: runs `seam` in every start between its check that the program is not ending and
// its hand-over to the spawner, so a test can hold a start there while the exit runs. Empty:
// none. Thread rule: any thread.
void set_start_seam(std::function<void()> seam);

// --- the children still running (process_spawner.cpp) ---

// False once the exit hook has taken the list of children, so a child that comes now would be
// missed; the caller ends it instead.
bool track(const std::shared_ptr<State>& state);

// --- the child's environment and program (process_env.cpp) ---

// The program's path as execvp would find it, but in the child's PATH. Relative PATH entries
// are skipped: they would make the program depend on whichever folder the child starts in.
Result<std::string> find_program(const std::string& name, const std::vector<std::string>& env);
// The strings' C forms with the closing null pointer; they point into `list`.
std::vector<char*> c_strings(const std::vector<std::string>& list);

// --- the spawner (process_spawner.cpp) ---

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
  int exec_fd = -1;             // >= 0: run this open file instead of `path`
  int death_signal = SIGKILL;   // 0: none
};

// A started child and its guard (-1 when it has none).
struct Started {
  pid_t pid;
  pid_t guard;
};

// The one thread that starts children, for the life of the program (a child's death signal on
// its parent's end follows the thread that made it), and that reaps each child as it ends.
class Spawner {
 public:
  static Spawner& get();

  // Runs `job` on the spawner thread and returns what it returns (or throws what it throws,
  // here: the spawner thread goes on).
  template <class T>
  T call(std::function<T()> job) {
    std::promise<T> done;
    auto result = done.get_future();
    queue([&] {
      try {
        done.set_value(job());
      } catch (...) {
        done.set_exception(std::current_exception());
      }
    });
    return result.get();
  }

  // Spawner thread only: starts the child and its guard, or fails with the system's reason
  // once the failed child is reaped. A guard that cannot be started leaves the child with its
  // own death signal only, and says so once on standard error.
  Result<Started> spawn(const ChildSetup& setup);

  // The exit, once every child has ended: the thread runs what is queued and returns. A child
  // still there then gets its death signal.
  void stop_and_join(std::chrono::milliseconds limit);

  // Spawner thread only: from now on the child is reaped as soon as it ends.
  void watch(std::shared_ptr<State> s);

 private:
  Spawner();
  void queue(std::function<void()> job);
  void loop();
  Result<pid_t> launch(const ChildSetup& setup);
  pid_t start_guard(pid_t child);

  Fd wake_;
  Fd null_;         // /dev/null, the guard's standard streams
  Fd guard_image_;  // the guard program in a memory file, made at the first start
  bool guard_tried_ = false;
  char* stack_top_ = nullptr;
  std::mutex mu_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::shared_ptr<State>> watched_;  // spawner thread only
  bool stopping_ = false;                         // under mu_
  std::mutex stack_mu_;  // the children's one stack: a start after the stop runs on its caller
  OwnedThread thread_;
};

}  // namespace process_detail
}  // namespace qrv::platform
