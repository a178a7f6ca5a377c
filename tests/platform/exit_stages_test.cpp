// The exit's stages: their order whatever the order of registration, and their deadlines.
// ctest runs each test in a process of its own; the exit runs once per process.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/owned_thread.hpp"
#include "platform/runtime.hpp"
#include "support/gate.hpp"

namespace qrv::platform {
namespace {

using namespace std::chrono_literals;

// What the hooks did, in the order they did it.
struct Journal {
  std::mutex mu;
  std::vector<std::string> lines;
  void add(std::string line) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(line));
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mu);
    return lines;
  }
};

using test::Gate;

// run_exit_hooks on a thread of its own, so that a fault that holds it fails the test instead of
// hanging it.
bool exit_returns_within(std::chrono::seconds limit) {
  auto done = std::async(std::launch::async, run_exit_hooks);
  return done.wait_for(limit) == std::future_status::ready;
}

// The stages run producers, children, sql whatever order the rooms registered their hooks in
// (rooms register on first use, so that order is the order of the run's first uses). A stage
// whose hooks are done ends then and there: with deadlines of an hour the exit still returns.
TEST(ExitStagesTest, StagesRunInTheirFixedOrderWhateverTheRegistrationOrder) {
  for (ExitStage stage : kExitStages) set_exit_stage_deadline(stage, 1h);
  Journal journal;
  auto hook = [&](std::string line, Gate* after = nullptr, Gate* opens = nullptr) {
    return [&journal, line, after, opens] {
      EXPECT_TRUE(program_ending());
      if (after) after->wait();
      journal.add(line);
      if (opens) opens->release();
    };
  };
  Gate captured;
  ASSERT_TRUE(add_exit_hook(ExitStage::sql, "sql", hook("sql")));
  ASSERT_TRUE(add_exit_hook(ExitStage::children, "children", hook("children")));
  // A producer that ends only after one registered after it: the hooks of a stage run side by
  // side, and the next stage waits for both.
  ASSERT_TRUE(add_exit_hook(ExitStage::producers, "recorder", hook("recorder", &captured)));
  ASSERT_TRUE(add_exit_hook(ExitStage::producers, "capture", hook("capture", nullptr, &captured)));
  // A hook that a producer adds to a later stage runs in that stage.
  ASSERT_TRUE(add_exit_hook(ExitStage::producers, "adds", [&] {
    EXPECT_TRUE(add_exit_hook(ExitStage::sql, "late sql", hook("late sql")));
    EXPECT_FALSE(add_exit_hook(ExitStage::producers, "too late", hook("too late")));
  }));
  EXPECT_FALSE(program_ending());

  ASSERT_TRUE(exit_returns_within(60s)) << "the exit waited out a deadline with nothing left to wait for";
  auto lines = journal.taken();
  ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "capture");
  EXPECT_EQ(lines[1], "recorder");
  EXPECT_EQ(lines[2], "children");
  std::vector<std::string> sql(lines.begin() + 3, lines.end());
  std::sort(sql.begin(), sql.end());
  EXPECT_EQ(sql, (std::vector<std::string>{"late sql", "sql"}));

  // Everything is done: later work is refused for every stage, and a second exit has nothing to do.
  for (ExitStage stage : kExitStages) EXPECT_FALSE(add_exit_hook(stage, "after", hook("after")));
  ASSERT_TRUE(exit_returns_within(60s));
  EXPECT_EQ(journal.taken().size(), 5u);
  EXPECT_TRUE(running_owned_threads().empty()) << ::testing::PrintToString(running_owned_threads());
}

// A producer stuck on a peer holds neither its own stage's other hooks nor the later stages:
// they run while it is still stuck, and the exit returns and names it.
TEST(ExitStagesTest, HookThatOverrunsItsDeadlineHoldsNoLaterStage) {
  set_exit_stage_deadline(ExitStage::producers, 2s);
  set_exit_stage_deadline(ExitStage::children, 2s);
  set_exit_stage_deadline(ExitStage::sql, 1h);
  Journal journal;
  Gate stuck_gate;
  Gate child_gate;
  std::atomic<bool> stuck_returned{false};
  ASSERT_TRUE(add_exit_hook(ExitStage::sql, "sql", [&] { journal.add(stuck_returned ? "sql after" : "sql"); }));
  // The children stage's hook overruns too; the stuck producer is let go only once the children
  // stage has begun, so its end is seen there (a hook that overran is not waited for again).
  ASSERT_TRUE(add_exit_hook(ExitStage::children, "children", [&] {
    journal.add("children");
    child_gate.wait();
  }));
  ASSERT_TRUE(add_exit_hook(ExitStage::producers, "stuck peer", [&] {
    stuck_gate.wait();
    stuck_returned = true;
  }));
  ASSERT_TRUE(add_exit_hook(ExitStage::producers, "capture", [&] { journal.add("capture"); }));

  ::testing::internal::CaptureStderr();
  bool returned = exit_returns_within(60s);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(returned);
  EXPECT_FALSE(stuck_returned.load());
  EXPECT_EQ(journal.taken(), (std::vector<std::string>{"capture", "children", "sql"}));
  EXPECT_NE(err.find("[exit] producers: \"stuck peer\" has not ended within 2000 ms"), std::string::npos) << err;
  EXPECT_NE(err.find("[exit] child processes: \"children\" has not ended within 2000 ms"), std::string::npos) << err;
  // The report at the end names the threads that are still running.
  EXPECT_NE(err.find("still running: exit stuck peer, exit children"), std::string::npos) << err;

  stuck_gate.release();
  child_gate.release();
  for (int i = 0; i < 500 && !running_owned_threads().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(running_owned_threads().empty());
}

// Each hook of a stage has what is left of the stage's deadline, not the whole of it: three
// stuck hooks of one stage hold the exit for that one deadline, not for three.
TEST(ExitStagesTest, StuckHooksOfOneStageShareItsDeadline) {
  constexpr auto kDeadline = 2s;
  set_exit_stage_deadline(ExitStage::producers, kDeadline);
  set_exit_stage_deadline(ExitStage::children, 1h);
  set_exit_stage_deadline(ExitStage::sql, 1h);
  Gate stuck;
  std::atomic<int> began{0};
  for (const char* name : {"first stuck", "second stuck", "third stuck"})
    ASSERT_TRUE(add_exit_hook(ExitStage::producers, name, [&] {
      ++began;
      stuck.wait();
    }));
  ::testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  bool returned = exit_returns_within(60s);
  const auto took = std::chrono::steady_clock::now() - start;
  std::string err = ::testing::internal::GetCapturedStderr();
  stuck.release();
  ASSERT_TRUE(returned);
  EXPECT_EQ(began.load(), 3);
  // Three deadlines one after another would be 6 s; the stage's own is 2 s.
  EXPECT_LT(took, 2 * kDeadline) << "the stage took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                 << " ms\n" << err;
  for (const char* name : {"first stuck", "second stuck", "third stuck"})
    EXPECT_NE(err.find(std::string("\"") + name + "\" has not ended within 2000 ms"), std::string::npos) << err;
  for (int i = 0; i < 500 && !running_owned_threads().empty(); ++i) std::this_thread::sleep_for(10ms);
}

}  // namespace
}  // namespace qrv::platform
