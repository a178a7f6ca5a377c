#pragma once
// Threads of their own for waits that can last minutes (a sidecar's reply may take up to its
// limit), so that such a wait holds none of the threads the runtime and the blocking pool share
// with every other command. A stop asks each thread to end through its stop token; threads that
// have ended are joined at the next start or stop, never by the caller of the stop. The exit
// joins them all (stop_and_join_all).
//
// Threads: every call may come from any thread. The set is leaked at exit: a thread that did not
// end within the exit's deadline may still wait while statics are destroyed.
#include <functional>
#include <stop_token>

namespace qrv::sidecar {

class WaitingThreads {
 public:
  WaitingThreads();
  WaitingThreads(const WaitingThreads&) = delete;
  WaitingThreads& operator=(const WaitingThreads&) = delete;

  // Runs fn on a new thread; whatever it throws is written to standard error, tagged `where`.
  void start(const char* where, std::function<void(std::stop_token)> fn);
  // Asks every thread to end and joins those that have ended.
  void stop_all();
  // Asks every thread to end and waits for each of them: for the exit, whose stage deadline
  // bounds the wait.
  void stop_and_join_all();

 private:
  struct State;
  State* state_;
};

}  // namespace qrv::sidecar
