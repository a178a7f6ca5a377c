#include "platform/owned_thread.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

namespace qrv::platform {
namespace {

using namespace std::chrono_literals;

template <class Pred>
bool soon(Pred pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// The system's name of a thread of this process, as /proc shows it.
std::string system_name(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// Dropping the owner asks the thread to stop and waits for it: when the destructor returns the
// body has returned, and the thread is gone from the list of running ones.
TEST(OwnedThreadTest, DroppingTheOwnerStopsAndJoins) {
  std::atomic<bool> ready{false};
  std::atomic<bool> returned{false};
  std::atomic<pid_t> tid{0};
  {
    OwnedThread t("capture loop", [&](std::stop_token stop) {
      tid = ::gettid();
      ready = true;
      while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(50ms);  // a body that takes a moment to wind down
      returned = true;
    });
    ASSERT_TRUE(soon([&] { return ready.load(); }));
    EXPECT_EQ(system_name(tid), "capture loop");
    EXPECT_EQ(running_owned_threads(), (std::vector<std::string>{"capture loop"}));
    EXPECT_FALSE(t.ended());
  }
  EXPECT_TRUE(returned.load());
  EXPECT_TRUE(running_owned_threads().empty());
}

// A bounded join says whether the thread ended; one that did not stays owned and is joined later.
TEST(OwnedThreadTest, JoinWithADeadlineReportsWhetherTheThreadEnded) {
  std::atomic<bool> release{false};
  std::atomic<bool> ready{false};
  OwnedThread t("stuck peer", [&] {
    ready = true;
    while (!release) std::this_thread::sleep_for(1ms);
  });
  ASSERT_TRUE(soon([&] { return ready.load(); }));
  // It does not look at its stop token: asking is not enough.
  EXPECT_FALSE(t.stop_and_join_for(50ms));
  EXPECT_TRUE(t.joinable());
  EXPECT_EQ(running_owned_threads(), (std::vector<std::string>{"stuck peer"}));
  release = true;
  EXPECT_TRUE(t.join_for(60s));
  EXPECT_FALSE(t.joinable());
  EXPECT_TRUE(t.ended());
  EXPECT_TRUE(running_owned_threads().empty());
}

// A body that drops its own owner (a handler that ends the loop it runs on) cannot be joined
// there; it is joined once it has returned, and it never takes the process down.
TEST(OwnedThreadTest, ThreadThatDropsItsOwnOwnerIsJoinedAfterItReturns) {
  std::optional<OwnedThread> slot;
  std::atomic<bool> go{false};
  std::atomic<bool> dropped{false};
  slot.emplace("self ending", [&] {
    while (!go) std::this_thread::sleep_for(1ms);
    slot.reset();
    dropped = true;
  });
  go = true;
  ASSERT_TRUE(soon([&] { return dropped.load(); }));
  EXPECT_TRUE(soon([] { return running_owned_threads().empty(); }));
}

// A throw from a body is written to standard error; it does not end the process.
TEST(OwnedThreadTest, ThrowFromTheBodyIsReportedNotFatal) {
  ::testing::internal::CaptureStderr();
  { OwnedThread t("thrower", [] { throw std::runtime_error("peer went away"); }); }
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("thrower: peer went away"), std::string::npos) << err;
}

// Moving an owner onto one that holds a running thread stops and joins that thread first.
TEST(OwnedThreadTest, AssigningOverARunningThreadJoinsItFirst) {
  std::atomic<bool> first_returned{false};
  std::atomic<bool> ready{false};
  OwnedThread t("first", [&](std::stop_token stop) {
    ready = true;
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    first_returned = true;
  });
  ASSERT_TRUE(soon([&] { return ready.load(); }));
  t = OwnedThread("second", [] {});
  EXPECT_TRUE(first_returned.load());
  EXPECT_EQ(t.name(), "second");
  EXPECT_TRUE(t.join_for(60s));
}

}  // namespace
}  // namespace qrv::platform
