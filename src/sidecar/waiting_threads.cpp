#include "sidecar/waiting_threads.hpp"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/runtime.hpp"

namespace qrv::sidecar {

struct WaitingThreads::State {
  struct Entry {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu;
  std::vector<Entry> threads;

  // Takes the threads that have ended out of the set; the caller joins them outside the lock.
  std::vector<Entry> take_ended() {
    auto still = std::partition(threads.begin(), threads.end(), [](const Entry& e) { return !*e.done; });
    std::vector<Entry> ended;
    std::move(still, threads.end(), std::back_inserter(ended));
    threads.erase(still, threads.end());
    return ended;
  }
};

WaitingThreads::WaitingThreads() : state_(new State) {}

void WaitingThreads::start(const char* where, std::function<void(std::stop_token)> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread([where, fn = std::move(fn), done](std::stop_token stop) {
    platform::logging_throws(where, [&] { fn(stop); })();
    *done = true;
  });
  std::vector<State::Entry> ended;
  {
    std::lock_guard lock(state_->mu);
    ended = state_->take_ended();
    state_->threads.push_back({std::move(thread), std::move(done)});
  }
}

void WaitingThreads::stop_all() {
  std::vector<State::Entry> ended;
  {
    std::lock_guard lock(state_->mu);
    for (auto& e : state_->threads) e.thread.request_stop();
    ended = state_->take_ended();
  }
}

}  // namespace qrv::sidecar
