#pragma once
// A gate that test threads wait on until the test opens it: a hook, a seam or a child's helper
// held at a known point while the test does what it wants to happen meanwhile. Header only.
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
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

}  // namespace qrv::test
