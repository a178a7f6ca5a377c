// The two WebSocket sources against loopback servers, and the start and stop of game capture.
#include <algorithm>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/runtime.hpp"
#include "support.hpp"
#include "ws_server.hpp"

namespace qrv::capture {
namespace {

using namespace test;
using std::chrono::milliseconds;

Timings short_timings() {
  Timings t;
  t.connect_timeout = milliseconds(400);
  t.retry_delay = milliseconds(150);
  t.luna_check = milliseconds(100);
  t.textractor_pending = milliseconds(1000);
  t.textractor_idle = milliseconds(100);
  t.clipboard_poll = milliseconds(50);
  return t;
}

// The value of one source in every capture-status event, in order, with repeats folded.
std::vector<std::string> states_of(const std::vector<Event>& events, const char* source) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.name != "capture-status") continue;
    std::string s = e.payload[source].get<std::string>();
    if (out.empty() || out.back() != s) out.push_back(s);
  }
  return out;
}

bool last_state_is(const std::vector<Event>& events, const char* source, const char* state) {
  auto s = states_of(events, source);
  return !s.empty() && s.back() == state;
}

size_t count_captured(const std::vector<Event>& events) {
  size_t n = 0;
  for (const auto& e : events) n += e.name == "text-captured";
  return n;
}

class Sources : public ::testing::Test {
 protected:
  void SetUp() override {
    set_timings(short_timings());
    set_title_source([] { return std::optional<std::string>(); });
    set_clipboard_reader([] { return Result<std::string>(fail("clipboard holds no text")); });
    reset_capture_state();
    rec.clear();
  }
  void TearDown() override {
    stop_game_capture();
    set_timings(Timings{});
    set_title_source({});
    set_clipboard_reader({});
  }
  bool wait_state(const char* source, const char* state) {
    return rec.wait_for([&](const auto& ev) { return last_state_is(ev, source, state); });
  }
  bool wait_captured(size_t n) {
    return rec.wait_for([&](const auto& ev) { return count_captured(ev) >= n; });
  }
  Recorder rec;
};

TEST_F(Sources, LunaFramesBecomeCapturedText) {
  WsServer luna;
  start_game_capture(luna.port(), closed_port());
  ASSERT_TRUE(wait_state("luna", "connected"));
  ASSERT_TRUE(luna.wait_accepted(1));
  EXPECT_EQ(luna.last_target(), "/api/ws/text/origin");
  auto luna_states = states_of(rec.events(), "luna");
  ASSERT_GE(luna_states.size(), 2u);
  EXPECT_EQ(luna_states[luna_states.size() - 2], "connecting");

  luna.send_binary("ignored");
  luna.send_text(R"({"text":"オブジェクトの台詞","id":3})");
  luna.send_text(R"("文字列の台詞")");
  luna.send_text("  plain words  ");
  luna.send_text(R"({"text":7})");
  ASSERT_TRUE(wait_captured(4));
  auto p = rec.payloads("text-captured");
  std::vector<std::string> texts;
  for (const auto& x : p) {
    EXPECT_EQ(x["source"], "luna");
    EXPECT_FALSE(x.contains("windowTitle"));
    texts.push_back(x["text"]);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"オブジェクトの台詞", "文字列の台詞", "plain words", R"({"text":7})"}));
  // Nothing listens on the Textractor port: the source goes round connecting and disconnected.
  ASSERT_TRUE(rec.wait_for([](const auto& ev) { return states_of(ev, "textractor").size() >= 5; }));
  auto t = states_of(rec.events(), "textractor");
  EXPECT_EQ(std::count(t.begin(), t.end(), "connected"), 0);
  EXPECT_GE(std::count(t.begin(), t.end(), "connecting"), 2);
}

TEST_F(Sources, TextractorEmitsOnlyTheLastFrameOfABurstAndOnlyLongerThanThree) {
  WsServer tx;
  start_game_capture(closed_port(), tx.port());
  ASSERT_TRUE(wait_state("textractor", "connected"));
  ASSERT_TRUE(tx.wait_accepted(1));
  EXPECT_EQ(tx.last_target(), "/");
  tx.send_text("一行目です");
  tx.send_text("二行目です");
  tx.send_text("三行目です");
  ASSERT_TRUE(wait_captured(1));
  EXPECT_EQ(rec.texts(), std::vector<std::string>{"三行目です"});
  EXPECT_EQ(rec.payloads("text-captured")[0]["source"], "textractor");

  tx.send_text("abc");  // three characters: discarded when the timer fires
  std::this_thread::sleep_for(milliseconds(1500));
  tx.send_text(" ab ");  // four characters untrimmed: emitted, trimmed by the emitter
  ASSERT_TRUE(wait_captured(2));
  EXPECT_EQ(rec.texts(), (std::vector<std::string>{"三行目です", "ab"}));

  // Counted in characters, not bytes: three kana (nine bytes) are still too short.
  tx.send_text("あいう");
  std::this_thread::sleep_for(milliseconds(1500));
  tx.send_text("あいうえ");
  ASSERT_TRUE(wait_captured(3));
  EXPECT_EQ(rec.texts(), (std::vector<std::string>{"三行目です", "ab", "あいうえ"}));
}

TEST_F(Sources, ATextractorTextPendingAtAStopIsEmittedWhenItsTimerFires) {
  Timings t = short_timings();
  t.textractor_pending = milliseconds(300);
  // No idle firing can come between the frame and its own timer, whenever the frame arrives.
  t.textractor_idle = milliseconds(60000);
  set_timings(t);
  WsServer tx;
  start_game_capture(closed_port(), tx.port());
  ASSERT_TRUE(wait_state("textractor", "connected"));
  ASSERT_TRUE(tx.wait_accepted(1));
  tx.send_text("止めた後の台詞");
  stop_game_capture();
  ASSERT_TRUE(wait_captured(1));
  EXPECT_EQ(rec.texts(), std::vector<std::string>{"止めた後の台詞"});
  ASSERT_TRUE(tx.wait_ended(1));  // then the stop is noticed and the connection dropped
}

TEST_F(Sources, APendingTextractorLineIsLostWithItsConnectionAndTheSourceReconnects) {
  WsServer tx;
  start_game_capture(closed_port(), tx.port());
  ASSERT_TRUE(wait_state("textractor", "connected"));
  ASSERT_TRUE(tx.wait_accepted(1));
  tx.send_text("途中で切れる行");
  tx.drop_all();
  ASSERT_TRUE(tx.wait_accepted(2));  // back after the retry delay
  ASSERT_TRUE(wait_state("textractor", "connected"));
  tx.send_text("再接続後の行");
  ASSERT_TRUE(wait_captured(1));
  EXPECT_EQ(rec.texts(), std::vector<std::string>{"再接続後の行"});
  auto t = states_of(rec.events(), "textractor");
  EXPECT_NE(std::find(t.begin(), t.end(), "disconnected"), t.end());
}

TEST_F(Sources, ASourceWhoseServerWentAwayReconnectsWhenItReturns) {
  uint16_t port;
  {
    WsServer luna;
    port = luna.port();
    start_game_capture(port, closed_port());
    ASSERT_TRUE(wait_state("luna", "connected"));
  }
  ASSERT_TRUE(wait_state("luna", "disconnected"));
  rec.clear();
  WsServer again(port);
  ASSERT_TRUE(wait_state("luna", "connected"));
  ASSERT_TRUE(again.wait_accepted(1));  // the server side may finish its handshake later
  again.send_text("戻ってきた");
  ASSERT_TRUE(wait_captured(1));
}

TEST_F(Sources, AHandshakeThatNeverCompletesTimesOutAndIsRetried) {
  SilentListener silent;
  start_game_capture(silent.port(), closed_port());
  ASSERT_TRUE(silent.wait_accepted(2));
  ASSERT_TRUE(rec.wait_for([](const auto& ev) { return states_of(ev, "luna").size() >= 4; }));
  auto s = states_of(rec.events(), "luna");
  EXPECT_EQ(std::count(s.begin(), s.end(), "connected"), 0);
  EXPECT_GE(std::count(s.begin(), s.end(), "disconnected"), 1);
}

TEST_F(Sources, StopDisconnectsAndTheTaskDropsItsConnection) {
  WsServer luna;
  start_game_capture(luna.port(), closed_port());
  ASSERT_TRUE(wait_state("luna", "connected"));
  stop_game_capture();
  auto st = game_capture_status();
  EXPECT_FALSE(st.running);
  EXPECT_EQ(st.luna, SourceState::disconnected);
  EXPECT_EQ(st.hooker, SourceState::disconnected);
  ASSERT_TRUE(luna.wait_ended(1));  // noticed at the next timer firing
  rec.clear();
  // The task has ended: no further attempt reaches the server.
  std::this_thread::sleep_for(short_timings().retry_delay * 4);
  EXPECT_EQ(luna.accepted(), 1);
  EXPECT_TRUE(states_of(rec.events(), "luna").empty() || last_state_is(rec.events(), "luna", "disconnected"));
}

TEST_F(Sources, AnOldRunNeverOverwritesTheStateOfANewerRun) {
  WsServer luna;
  start_game_capture(luna.port(), closed_port());
  ASSERT_TRUE(wait_state("luna", "connected"));
  start_game_capture(luna.port(), closed_port());
  ASSERT_TRUE(luna.wait_accepted(2));
  // The first run's task notices the new run at its next timer firing and drops its connection.
  ASSERT_TRUE(luna.wait_ended(1));
  std::this_thread::sleep_for(short_timings().luna_check * 3);
  EXPECT_EQ(game_capture_status().luna, SourceState::connected);
  EXPECT_TRUE(last_state_is(rec.events(), "luna", "connected"));
  EXPECT_EQ(luna.accepted(), 2);
}

TEST_F(Sources, RememberedTextsSurviveAStopAndAreClearedByAStart) {
  FakeClock clock;
  start_game_capture(closed_port(), closed_port());
  emit_text_captured("OCRの行", SourceKind::ocr);
  stop_game_capture();
  clock.advance(milliseconds(1000));
  emit_text_captured("OCRの行", SourceKind::ocr);
  EXPECT_EQ(rec.texts().size(), 1u);
  start_game_capture(closed_port(), closed_port());
  emit_text_captured("OCRの行", SourceKind::ocr);
  EXPECT_EQ(rec.texts().size(), 2u);
}

// With the real timings: an absent source is tried again about every two seconds.
TEST(SourcesRealTime, AnAbsentSourceIsRetriedAfterTheRetryDelay) {
  Recorder rec;
  set_timings(Timings{});
  set_clipboard_reader([] { return Result<std::string>(fail("clipboard holds no text")); });
  reset_capture_state();
  rec.clear();
  start_game_capture(closed_port(), closed_port());
  // Refused at once, so: connecting, disconnected, (the retry delay), connecting.
  auto luna_is = [](const Event& e, const char* state) {
    return e.name == "capture-status" && e.payload["luna"] == state;
  };
  std::optional<std::chrono::steady_clock::time_point> refused, retried;
  ASSERT_TRUE(rec.wait_for([&](const auto& ev) {
    bool connecting_seen = false;
    refused.reset();
    for (const auto& e : ev) {
      if (!connecting_seen) connecting_seen = luna_is(e, "connecting");
      else if (!refused && luna_is(e, "disconnected")) refused = e.at;
      else if (refused && luna_is(e, "connecting")) {
        retried = e.at;
        return true;
      }
    }
    return false;
  }));
  stop_game_capture();
  set_clipboard_reader({});
  EXPECT_GE(*retried - *refused, milliseconds(1900));
}

// The exit cannot wait for a loop's next tick, retry or connect time-out: it cancels what each
// loop waits on and waits for them all to end, well inside the stage's deadline.
TEST_F(Sources, TheExitEndsEveryLoopAtOnceWhateverItWaitsOn) {
  Timings t = short_timings();
  t.retry_delay = std::chrono::hours(1);
  t.luna_check = std::chrono::hours(1);
  t.textractor_idle = std::chrono::hours(1);
  t.clipboard_poll = std::chrono::hours(1);
  set_timings(t);
  WsServer tx;
  start_game_capture(closed_port(), tx.port());
  ASSERT_TRUE(wait_state("textractor", "connected"));
  ASSERT_TRUE(tx.wait_accepted(1));
  // The Luna source has been refused and sleeps before its retry.
  ASSERT_TRUE(rec.wait_for([](const auto& ev) {
    auto luna = states_of(ev, "luna");
    return luna.size() >= 2 && luna.back() == "disconnected";
  }));

  ::testing::internal::CaptureStderr();
  auto done = std::async(std::launch::async, platform::run_exit_hooks);
  bool returned = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(returned);
  EXPECT_EQ(err.find("has not ended"), std::string::npos) << err;
  EXPECT_TRUE(tx.wait_ended(1));
  EXPECT_FALSE(game_capture_status().running);
}

}  // namespace
}  // namespace qrv::capture
