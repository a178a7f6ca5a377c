// The clipboard watcher against a scripted clipboard.
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "support.hpp"
#include "ws_server.hpp"

namespace qrv::capture {
namespace {

using namespace test;
using std::chrono::milliseconds;

// What the clipboard holds (or an error), and how often the watcher has looked.
class ScriptedClipboard {
 public:
  ScriptedClipboard() {
    set_clipboard_reader([this]() -> Result<std::string> {
      std::lock_guard lock(mu_);
      ++reads_;
      cv_.notify_all();
      if (!text_) return fail("clipboard holds no text");
      return *text_;
    });
  }
  ~ScriptedClipboard() { set_clipboard_reader({}); }
  void copy(std::optional<std::string> text) {
    std::lock_guard lock(mu_);
    text_ = std::move(text);
  }
  // Waits until the watcher has read the clipboard `n` more times.
  bool wait_reads(int n) {
    std::unique_lock lock(mu_);
    int target = reads_ + n;
    return cv_.wait_for(lock, 20s, [&] { return reads_ >= target; });
  }
  int reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> text_;
  int reads_ = 0;
};

class ClipboardWatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    Timings t;
    t.clipboard_poll = milliseconds(20);
    t.retry_delay = milliseconds(100);
    set_timings(t);
    set_title_source([] { return std::optional<std::string>("Game Window"); });
    reset_capture_state();
    rec.clear();
  }
  void TearDown() override {
    stop_game_capture();
    set_timings(Timings{});
    set_title_source({});
  }
  // Copies `text` and waits for two reads, so the watcher has surely seen it.
  void copy_and_settle(std::optional<std::string> text) {
    clip.copy(std::move(text));
    ASSERT_TRUE(clip.wait_reads(2));
  }
  Recorder rec;
  FakeClock clock;  // the emitter's repeat rule runs on it
  ScriptedClipboard clip;
};

TEST_F(ClipboardWatcher, CapturesNewJapaneseTextOnly) {
  clip.copy("始める前の文");  // the baseline: never captured
  start_game_capture(closed_port(), closed_port());
  ASSERT_TRUE(clip.wait_reads(3));
  EXPECT_TRUE(rec.texts().empty());
  EXPECT_TRUE(game_capture_status().clipboard_active);

  copy_and_settle("An English sentence.");
  copy_and_settle("  日本語の文です  ");
  copy_and_settle("  日本語の文です  ");   // unchanged: not again
  copy_and_settle("字");                  // one character: not captured, but now the last text
  copy_and_settle(std::nullopt);          // an image, say: the read fails, nothing changes
  copy_and_settle("字");                  // same as the last read text: nothing
  clock.advance(milliseconds(2000));
  copy_and_settle("  日本語の文です  ");   // differs from the last text again
  auto p = rec.payloads("text-captured");
  ASSERT_EQ(p.size(), 2u);
  for (const auto& x : p)
    EXPECT_EQ(x.dump(), R"({"text":"日本語の文です","source":"clipboard","windowTitle":"Game Window"})");
}

TEST_F(ClipboardWatcher, StandsAsideWhileABetterSourceIsConnected) {
  start_game_capture(closed_port(), closed_port());
  ASSERT_TRUE(clip.wait_reads(2));
  ASSERT_TRUE(rec.wait_for([](const auto& ev) {
    return !ev.empty() && ev.back().name == "capture-status" && ev.back().payload["clipboardActive"] == true;
  }) || game_capture_status().clipboard_active);

  set_source_state(SourceKind::hooker, SourceState::connected);
  ASSERT_TRUE(rec.wait_for([](const auto&) { return !game_capture_status().clipboard_active; }));
  int reads = clip.reads();
  clip.copy("フックが繋がっている間の文");
  // Polls go on but the clipboard is not read.
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(clip.reads(), reads);
  EXPECT_TRUE(rec.texts().empty());

  set_source_state(SourceKind::hooker, SourceState::disconnected);
  ASSERT_TRUE(rec.wait_for([](const auto& ev) {
    for (const auto& e : ev)
      if (e.name == "text-captured") return true;
    return false;
  }));
  EXPECT_EQ(rec.texts(), std::vector<std::string>{"フックが繋がっている間の文"});
  EXPECT_TRUE(game_capture_status().clipboard_active);
  EXPECT_EQ(to_json(game_capture_status())["activeSource"], "clipboard");
}

TEST_F(ClipboardWatcher, StopClearsTheFlagAndEndsTheWatcher) {
  start_game_capture(closed_port(), closed_port());
  ASSERT_TRUE(clip.wait_reads(2));
  stop_game_capture();
  EXPECT_FALSE(game_capture_status().clipboard_active);
  std::this_thread::sleep_for(milliseconds(100));
  int reads = clip.reads();
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(clip.reads(), reads);
  EXPECT_FALSE(game_capture_status().clipboard_active);
}

}  // namespace
}  // namespace qrv::capture
