#pragma once
// A gate that test threads wait on until the test opens it: a hook, a seam or a child's helper
// held at a known point while the test does what it wants to happen meanwhile. Header only.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qrv::test {

struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
  }
  // False when the gate is still shut after `limit`: a test that asserts on it fails in that
  // time instead of hanging when the thread it waits for never comes.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return open; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

}  // namespace qrv::test
