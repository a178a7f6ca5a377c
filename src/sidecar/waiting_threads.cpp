/*
 * Keeps the running threads in one set under a mutex; starts and stops also clear out the ended
 * ones, so the set does not pile up.
 */
#include "sidecar/waiting_threads.hpp"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/owned_thread.hpp"

namespace qrv::sidecar {

struct WaitingThreads::State {
  using Entry = platform::OwnedThread;
  std::mutex mu;
  std::vector<Entry> threads;

  // Takes the threads that have ended out of the set; the caller joins them outside the lock.
  std::vector<Entry> take_ended() {
    // Call with mu held. Running threads move to the front in no kept order, leaving the ended
    // ones as the tail to cut off.
    auto still = std::partition(threads.begin(), threads.end(), [](const Entry& e) { return !e.ended(); });
    std::vector<Entry> ended;
    std::move(still, threads.end(), std::back_inserter(ended));
    threads.erase(still, threads.end());
    return ended;
  }
};

WaitingThreads::WaitingThreads() : state_(new State) {}

void WaitingThreads::start(const char* where, std::function<void(std::stop_token)> fn) {
  platform::OwnedThread thread(where, std::move(fn));
  // Declared outside the locked block so that its threads are destroyed after mu is released.
  std::vector<State::Entry> ended;
  {
    std::lock_guard lock(state_->mu);
    ended = state_->take_ended();
    state_->threads.push_back(std::move(thread));
  }
}

void WaitingThreads::stop_all() {
  std::vector<State::Entry> ended;
  {
    std::lock_guard lock(state_->mu);
    for (auto& e : state_->threads) e.request_stop();
    ended = state_->take_ended();
  }
}

void WaitingThreads::stop_and_join_all() {
  std::vector<State::Entry> all;
  {
    std::lock_guard lock(state_->mu);
    // The swap empties the set, so the joins below run without the lock.
    all.swap(state_->threads);
  }
  // All are asked before the first join, so they wind down together.
  for (auto& e : all) e.request_stop();
  for (auto& e : all) e.join();
}

}  // namespace qrv::sidecar
