#pragma once
// Waiting in a test for something another thread or process brings about. Header only, so a
// test that does not want the private surroundings of test_env.hpp can use it too.
#include <chrono>
#include <functional>
#include <thread>

namespace qrv::test {

// Asks `done` every 20 ms until it holds or `limit` has passed; its last answer. Generous by
// default: a loaded machine must not turn a slow answer into a failure.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

}  // namespace qrv::test
