#pragma once
// A thread with an owner. Every thread the program starts is one of these: it has a name (shown
// in /proc and in the exit's report), it is asked to stop through a stop token, and it is
// joined, never detached: its owner's destructor asks it to stop and waits for it.
//
// join_for waits a bounded time and says whether the thread ended; a thread that did not stays
// owned (joinable) and can be waited for again. The exit uses this so that a thread stuck in a
// peer's call cannot hold the whole program; such a thread is named on standard error.
//
// Thread rule: an OwnedThread is used by its owner from one thread at a time; request_stop and
// ended may be called from any thread. A thread never joins itself: a body that ends up
// destroying its own owner is told apart and the join is left to the body's return.
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace qrv::platform {

class OwnedThread {
 public:
  OwnedThread() = default;
  // Starts `body` on a new thread named `name` (the first 15 bytes reach the system). `body`
  // takes a std::stop_token or nothing; it may be move-only.
  template <class F>
  OwnedThread(std::string name, F&& body) {
    auto held = std::make_shared<std::decay_t<F>>(std::forward<F>(body));
    start(std::move(name), [held](std::stop_token stop) {
      if constexpr (std::is_invocable_v<std::decay_t<F>&, std::stop_token>)
        (*held)(std::move(stop));
      else
        (*held)();
    });
  }
  OwnedThread(OwnedThread&&) noexcept;
  // Stops and joins the thread this one held before it takes the other's.
  OwnedThread& operator=(OwnedThread&&) noexcept;
  OwnedThread(const OwnedThread&) = delete;
  OwnedThread& operator=(const OwnedThread&) = delete;
  // Asks the thread to stop and joins it.
  ~OwnedThread();

  bool joinable() const { return thread_.joinable(); }
  const std::string& name() const;

  // Thread rule: any thread.
  void request_stop();
  std::stop_token stop_token() const;
  // True once the body has returned. Thread rule: any thread.
  bool ended() const;

  // Waits for the body to end; true when it ended and the thread is joined.
  bool join_for(std::chrono::milliseconds limit);
  void join();
  // request_stop, then join_for.
  bool stop_and_join_for(std::chrono::milliseconds limit);

  // True on the thread this object runs.
  bool is_current() const;

  struct State;  // shared by the owner and its thread

 private:
  std::shared_ptr<State> state_;
  std::jthread thread_;
  void join_now();
  void start(std::string name, std::function<void(std::stop_token)> body);
};

// The names of the owned threads whose bodies have not returned yet, oldest first.
// Thread rule: any thread.
std::vector<std::string> running_owned_threads();

}  // namespace qrv::platform
