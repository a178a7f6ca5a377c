// OCR sessions started and stopped through the command dispatcher, as the pages call them, on a
// window of an X server of the test's own, with our fixture sidecar standing in for the engine.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/dispatcher.hpp"
#include "platform/runtime.hpp"
#include "screen/ocr.hpp"
#include "screen/ocr_frame_handler.hpp"
#include "screen/screen_events.hpp"
#include "sidecar/ocr_client.hpp"
#include "fixture_sidecar.hpp"
#include "support/test_env.hpp"
#include "support/x_server_environment.hpp"
#include "text_window.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qrv::Result;
using qrv::shell::Invocation;
using qrv::shell::json;
using Clock = std::chrono::steady_clock;

struct Shared {
  fs::path root;
};
Shared& shared() {
  static Shared* s = new Shared;
  return *s;
}

class Environment : public qrv::test::PrivateXServer {
 public:
  void SetUp() override {
    PrivateXServer::SetUp();
    if (!qrv::test::private_x_server()) return;
    shared().root = qrv::testing::enter_fixture_sidecar_profile("qrv_ocr_session");
    ASSERT_FALSE(shared().root.empty());
    // A sidecar that takes every request and answers none.
    std::ofstream(shared().root / "python/ocr_sidecar_mode") << "silent";
    // Nothing listens there: a translation fails at once.
    ::setenv("QUORVILANTH_FREE_TRANSLATE_BASE", "http://127.0.0.1:9", 1);
  }
  void TearDown() override {
    qrv::screen::stop_ocr_session();
    qrv::sidecar::stop_sidecar();
    PrivateXServer::TearDown();
  }
};
[[maybe_unused]] auto* g_env = ::testing::AddGlobalTestEnvironment(new Environment);

// One command through the dispatcher, which runs it where it runs the page's calls.
struct Call {
  std::shared_ptr<std::promise<std::string>> answer = std::make_shared<std::promise<std::string>>();
  std::future<std::string> future = answer->get_future();
  Clock::time_point sent = Clock::now();

  Call(const char* command, json args) {
    Invocation inv;
    inv.command = command;
    inv.args = std::move(args);
    inv.window_label = "main";
    inv.reply = [answer = answer](Result<json> r) { answer->set_value(r ? "ok:" + r->dump() : "err:" + r.error()); };
    EXPECT_TRUE(qrv::app::command_dispatcher(inv)) << command;
  }
  // The answer, or "none" when there is none within `limit`.
  std::string within(std::chrono::milliseconds limit) {
    if (future.wait_for(limit) != std::future_status::ready) return "none";
    return future.get();
  }
};

using qrv::test::eventually;

size_t requests_seen() {
  auto log = qrv::testing::read_file(*qrv::sidecar::sidecar_log_path());
  size_t n = 0;
  for (size_t at = log.find("request "); at != std::string::npos; at = log.find("request ", at + 1)) ++n;
  return n;
}

class Statuses {
 public:
  Statuses() {
    qrv::screen::set_event_sink([this](const std::string& name, const nlohmann::ordered_json& payload) {
      if (name != "ocr-status") return;
      std::lock_guard lock(mu_);
      seen_.push_back(payload.dump());
      cv_.notify_all();
    });
  }
  ~Statuses() { qrv::screen::set_event_sink({}); }
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(seen_, {});
  }
  bool wait_for(const std::string& part) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] {
      return std::any_of(seen_.begin(), seen_.end(), [&](const std::string& s) { return s.find(part) != std::string::npos; });
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

json start_args(unsigned long window, json region = nullptr) {
  return json{{"windowId", window}, {"region", region}, {"engine", "paddleocr"}};
}

TEST(OcrSession, WaitsForTheSidecarHoldNothingThatOtherCommandsNeed) {
  auto window = qrv::test::TextWindow::start({"--geometry", "320x120+0+0"});
  ASSERT_TRUE(window);
  ASSERT_EQ(window->command("show 待っている行"), "shown");
  Statuses statuses;
  // Each session hands a frame to a sidecar that never answers, and is stopped while it waits.
  for (size_t cycle = 1; cycle <= 10; ++cycle) {
    ASSERT_EQ(Call("start_ocr_session", start_args(window->id)).within(60s), "ok:null") << cycle;
    ASSERT_TRUE(eventually([&] { return requests_seen() >= cycle; })) << "request " << cycle << " reached the sidecar";
    ASSERT_EQ(Call("stop_ocr_session", json::object()).within(60s), "ok:null") << cycle;
  }

  // Card making, snapshots and translation answer at once, not after the reply limit.
  const fs::path picture = shared().root / "picture.png";
  std::ofstream(picture) << "not really a picture";
  Call persist("persist_media", json{{"srcPath", picture.string()}, {"cardId", "card1"}, {"kind", "image"}});
  Call snapshot("snapshot_window", json{{"windowId", window->id}});
  Call translate("translate", json{{"req", json{{"lines", json::array({"猫"})}, {"source_lang", "ja"}, {"target_lang", "en"}}}});
  EXPECT_EQ(persist.within(60s).rfind("ok:", 0), 0u);
  EXPECT_EQ(snapshot.within(60s).rfind("ok:", 0), 0u);
  EXPECT_NE(translate.within(60s), "none");
  // No session's reply was waited for by a stopped worker: nothing was reported for them.
  for (const auto& s : statuses.take()) EXPECT_EQ(s.find("\"error\""), std::string::npos) << s;
}

// The threads of this process as the kernel counts them: a thread that has returned is gone
// from the list even before anyone joins it.
size_t thread_count() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A stopped session's worker must not sit out the reply limit on its own thread.
TEST(OcrSession, AStoppedSessionsWaitingThreadEndsAtOnce) {
  auto window = qrv::test::TextWindow::start({"--geometry", "320x120+0+0"});
  ASSERT_TRUE(window);
  ASSERT_EQ(window->command("show 返事を待つ行"), "shown");
  auto cycle = [&](size_t* during) {
    const size_t seen = requests_seen();
    ASSERT_EQ(Call("start_ocr_session", start_args(window->id)).within(60s), "ok:null");
    // The worker has handed its frame on and now waits for the reply that never comes.
    ASSERT_TRUE(eventually([&] { return requests_seen() > seen; })) << "a request reached the sidecar";
    if (during) *during = thread_count();
    ASSERT_EQ(Call("stop_ocr_session", json::object()).within(60s), "ok:null");
  };
  // A first session starts whatever the runtime starts once, and is gone before the count.
  size_t first = 0;
  ASSERT_NO_FATAL_FAILURE(cycle(&first));
  ASSERT_TRUE(eventually([&] { return thread_count() < first; }, 60s));
  const size_t before = thread_count();
  size_t during = 0;
  ASSERT_NO_FATAL_FAILURE(cycle(&during));
  EXPECT_GT(during, before) << "the session's worker ran while it waited";
  // The fault is a worker that sits out the reply limit (300 s) after the stop.
  EXPECT_TRUE(eventually([&] { return thread_count() <= before; }, 60s))
      << thread_count() << " threads a minute after the stop, " << before << " before the session";
}

// A card's picture kept and a line translated while requests wait on the sidecar: answered
// (the translation fails at once, nothing listens) well before the reply limit.
void expect_card_making_and_translation_answer(const std::string& card) {
  const fs::path picture = shared().root / (card + ".png");
  std::ofstream(picture) << "not really a picture";
  Call persist("persist_media", json{{"srcPath", picture.string()}, {"cardId", card}, {"kind", "image"}});
  Call translate("translate", json{{"req", json{{"lines", json::array({"犬"})}, {"source_lang", "ja"}, {"target_lang", "en"}}}});
  EXPECT_EQ(persist.within(60s).rfind("ok:", 0), 0u);
  EXPECT_NE(translate.within(60s), "none");
}

// A page's own requests to the sidecar wait for their replies as the sessions' workers do.
TEST(OcrSession, RequestsWaitingForTheSidecarHoldNothingThatOtherCommandsNeed) {
  const size_t before = requests_seen();
  std::vector<std::unique_ptr<Call>> waiting;
  // More requests than the blocking pool has threads, none of them ever answered.
  for (int i = 0; i < 12; ++i) waiting.push_back(std::make_unique<Call>("send_to_sidecar", json{{"payload", json{{"cmd", "ping"}}}}));
  ASSERT_TRUE(eventually([&] { return requests_seen() >= before + 12; })) << "every request reached the sidecar";

  expect_card_making_and_translation_answer("card2");
  for (auto& w : waiting) EXPECT_EQ(w->within(0ms), "none") << "the silent sidecar answered nothing";
  // A payload the sidecar cannot be sent is refused at once.
  EXPECT_EQ(Call("send_to_sidecar", json{{"payload", json::array({1})}}).within(60s).rfind("err:", 0), 0u);
}

// A page that floods the sidecar with requests it never answers (one still loading its model):
// the waits hold no thread each, so the program neither grows to thousands of threads nor ends
// when it may start no more, and the stop ends them all at once, not at their reply limit.
TEST(OcrSession, ThousandsOfRequestsWaitingForTheSidecarHoldNoThreads) {
  constexpr int kWaiting = 3000;
  constexpr size_t kThreadCeiling = 100;
  constexpr auto kReplyLimit = 300s;  // the program's own, which these requests would sit out
  const size_t before = requests_seen();
  std::vector<std::unique_ptr<Call>> waiting;
  size_t most_threads = 0;
  for (int i = 0; i < kWaiting; ++i) {
    waiting.push_back(std::make_unique<Call>("send_to_sidecar", json{{"payload", json{{"cmd", "ping"}, {"n", i}}}}));
    if (i % 100 == 0) most_threads = std::max(most_threads, thread_count());
  }
  ASSERT_TRUE(eventually([&] {
    most_threads = std::max(most_threads, thread_count());
    return requests_seen() >= before + kWaiting;
  }, 120s)) << requests_seen() - before << " of " << kWaiting << " requests reached the sidecar";
  most_threads = std::max(most_threads, thread_count());
  EXPECT_LT(most_threads, kThreadCeiling) << "threads while " << kWaiting << " requests wait";

  // Other commands answer meanwhile, not after the reply limit.
  expect_card_making_and_translation_answer("card3");
  for (auto& w : waiting) ASSERT_EQ(w->within(0ms), "none") << "the silent sidecar answered nothing";

  const auto stopped = Clock::now();
  ASSERT_EQ(Call("stop_sidecar", json::object()).within(60s), "ok:null");
  const std::string exited = "err:OCR sidecar exited — check " + qrv::sidecar::sidecar_log_path()->string();
  for (auto& w : waiting) ASSERT_EQ(w->within(60s), exited);
  EXPECT_LT(Clock::now() - stopped, kReplyLimit / 4) << "every request ended with the stop";
  EXPECT_LT(thread_count(), kThreadCeiling);
}

TEST(OcrSession, CapturingComesBeforeTheErrorOfTheFirstFrame) {
  auto window = qrv::test::TextWindow::start({"--geometry", "100x100+0+0"});
  ASSERT_TRUE(window);
  Statuses statuses;
  const std::string capturing = R"({"state":"capturing","engine":"paddleocr"})";
  const std::string misfit = std::string(R"({"state":"error","message":")") + qrv::screen::kRegionMisfit + "\"}";
  // The saved region is larger than the window: the first frame ends the session.
  for (int round = 0; round < 5; ++round) {
    Call start("start_ocr_session", start_args(window->id, json{{"x", 0}, {"y", 0}, {"w", 300}, {"h", 300}}));
    ASSERT_EQ(start.within(60s), "ok:null");
    ASSERT_TRUE(statuses.wait_for("re-select"));
    std::this_thread::sleep_for(300ms);  // anything still to come would arrive now
    EXPECT_EQ(statuses.take(), (std::vector<std::string>{capturing, misfit})) << "round " << round;
  }
}

// The exit stops the session, its capture thread and its waiting worker, and the page's requests
// that wait on the sidecar, before it ends the sidecar: every one of them ends at once, none
// holds the exit up to the stage's deadline, and no thread of the program's is left.
TEST(OcrSession, TheExitEndsTheSessionAndEveryWaitOnTheSidecar) {
  auto window = qrv::test::TextWindow::start({"--geometry", "320x120+0+0"});
  ASSERT_TRUE(window);
  ASSERT_EQ(window->command("show 終わりを待つ行"), "shown");
  const size_t before = requests_seen();
  ASSERT_EQ(Call("start_ocr_session", start_args(window->id)).within(60s), "ok:null");
  std::vector<std::unique_ptr<Call>> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(std::make_unique<Call>("send_to_sidecar", json{{"payload", json{{"cmd", "ping"}}}}));
  // The worker's request and the page's three have reached the sidecar: all four now wait.
  ASSERT_TRUE(eventually([&] { return requests_seen() >= before + 4; })) << "every request reached the sidecar";

  ::testing::internal::CaptureStderr();
  auto exit = std::async(std::launch::async, qrv::platform::run_exit_hooks);
  const bool returned = exit.wait_for(60s) == std::future_status::ready;
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(returned);
  EXPECT_EQ(err.find("has not ended"), std::string::npos) << err;
  EXPECT_NE(err.find("no thread of ours left running"), std::string::npos) << err;
  for (auto& w : waiting) EXPECT_EQ(w->within(5s).rfind("err:", 0), 0u);
  // Nothing starts again once the program is ending (the runtime is stopped: called directly).
  qrv::screen::OcrSessionArgs again;
  again.window_id = static_cast<int64_t>(window->id);
  again.engine = "paddleocr";
  auto late = qrv::screen::start_ocr_session(again);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "the program is ending");
}

}  // namespace
