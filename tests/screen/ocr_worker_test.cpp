// The OCR line filter, and the worker fed through a frame channel with our fixture sidecar,
// which answers each "PNG" with the reply fields the test wrote into it.
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "capture/capture.hpp"
#include "screen/ocr.hpp"
#include "screen/screen_events.hpp"
#include "sidecar/ocr_client.hpp"
#include "fixture_sidecar.hpp"

namespace fs = std::filesystem;
using namespace qrv::screen;
using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// Each row pairs a raw recognition text with the lines it must yield. CR and white space inside a
// line are removed, so the ideographic, no-break, em and mathematical spaces vanish. U+2028
// vanishes too and does not split. Lines left blank are dropped, while equal lines both stay.
TEST(SplitOcrLines, CutsCleansAndKeepsRepeats) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"\n", {}},
      {"今日は\n", {"今日は"}},
      {"今日は\r\n良い 天気\u3000です\n", {"今日は", "良い天気です"}},
      {"  \n\t\n同じ\n同じ", {"同じ", "同じ"}},
      {"a\u2028b\u00a0c\u2003d\u205fe", {"abcde"}},
      {"\r\n\r\nx\r", {"x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_ocr_lines(c.text), c.lines) << c.text;
}

// A line needs at least six characters, and a share of them between 7/9 (refused) and 8/10
// (accepted) must be covered by the title's counts. A title character is used up as it is matched,
// so six あ against a title with one あ score 1 of 6, not 6 of 6.
TEST(OverlapsWindowTitle, CountsEachTitleCharacterAsOftenAsItOccurs) {
  const auto title = title_char_counts("あいうえおかきく けこ");
  struct Case {
    std::string line;
    bool overlaps;
  };
  const std::vector<Case> cases = {
      {"あいうえお", false},          // five characters: never the title
      {"あいうえおX", true},          // 5 of 6
      {"あいうえXY", false},          // 4 of 6
      {"あいうえおかきくXY", true},   // exactly 8 of 10
      {"あいうえおかきXY", false},    // 7 of 9
      {"あ い う え お X", true},      // white space is not counted
      {"ああああああ", false},        // あ occurs once in the title: 1 of 6
  };
  for (const auto& c : cases) EXPECT_EQ(overlaps_window_title(c.line, title), c.overlaps) << c.line;
  // Six characters are long enough to be compared, so the refusal here comes from the empty title.
  EXPECT_FALSE(overlaps_window_title("あいうえおか", title_char_counts("")));
}

TEST(OcrLineFilter, JapaneseNewAndNotTheTitle) {
  const auto title = title_char_counts("ゲームのタイトル");
  // Only one of the two sets holds the old line; being in either is enough to refuse it.
  RecentLineSets recent = {{"昨日の行"}, {}};
  EXPECT_TRUE(ocr_line_filter("今日の行", recent, title));
  EXPECT_FALSE(ocr_line_filter("昨日の行", recent, title));
  EXPECT_FALSE(ocr_line_filter("Score123", recent, title));
  // Japanese, new and unlike the title, yet refused: a single character is too short.
  EXPECT_FALSE(ocr_line_filter("あ", recent, title));
  EXPECT_FALSE(ocr_line_filter("ゲームのタイトル", recent, title));
}

TEST(OcrTranslateTarget, NoneEmptyAndAbsentClear) {
  set_ocr_translate_target("en");
  EXPECT_EQ(ocr_translate_target(), "en");
  for (std::optional<std::string> t : {std::optional<std::string>(), std::optional<std::string>(""),
                                        std::optional<std::string>("none")}) {
    // Sets a target again in each round, so that the nullopt below comes from this round's
    // clearing and not from the round before.
    set_ocr_translate_target("en");
    set_ocr_translate_target(t);
    EXPECT_EQ(ocr_translate_target(), std::nullopt);
  }
  // The word is matched exactly: other letter case or a leading space makes it an ordinary target,
  // kept unchanged.
  for (const char* kept : {"None", " none"}) {
    set_ocr_translate_target(kept);
    EXPECT_EQ(ocr_translate_target(), kept);
  }
  // The target outlives the test, so it is cleared for the tests that follow.
  set_ocr_translate_target(std::nullopt);
}

TEST(OcrStatus, KeysInOrderAbsentOnesLeftOut) {
  EXPECT_EQ(ocr_status_json("capturing", "paddleocr", 12).dump(), R"({"state":"capturing","engine":"paddleocr","lastMs":12})");
  EXPECT_EQ(ocr_status_json("error", std::nullopt, std::nullopt, "m").dump(), R"({"state":"error","message":"m"})");
}

// --- the worker ----------------------------------------------------------------------------

struct Seen {
  std::string name;
  ojson payload;
};

// The event sinks append to seen_ under mu_ while the test thread waits on cv_ and reads. Nothing
// clears seen_ during a test, so counts run from the test's start.
class Worker : public ::testing::Test {
 protected:
  static inline fs::path root;

  static void SetUpTestSuite() {
    root = qrv::testing::enter_fixture_sidecar_profile("qrv_ocr_worker");
    ASSERT_FALSE(root.empty());
  }
  static void TearDownTestSuite() { qrv::sidecar::stop_sidecar(); }

  void SetUp() override {
    auto record = [this](const std::string& name, const ojson& payload) {
      std::lock_guard lock(mu_);
      seen_.push_back({name, payload});
      cv_.notify_all();
    };
    set_event_sink(record);
    qrv::capture::set_event_sink(record);
  }
  // Both sinks hold a pointer to this fixture and must be gone before it is destroyed.
  void TearDown() override {
    set_event_sink({});
    qrv::capture::set_event_sink({});
  }

  // Offers one frame whose reply holds `fields`, and waits for the worker's answer to it.
  ojson frame(FrameSender sender, const ojson& fields) {
    // Counted before the offer: an answer that came before the count would be included in it, and
    // the wait would then run its full 20 s.
    size_t before = finished();
    std::string body = fields.dump();
    EXPECT_TRUE(sender.try_offer(std::vector<uint8_t>(body.begin(), body.end())));
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 20s, [&] { return finished_locked() > before; });
    return last_status_locked();
  }
  size_t finished() {
    std::lock_guard lock(mu_);
    return finished_locked();
  }
  // The caller holds mu_, which is not recursive; finished() is the variant that locks. The state
  // "ocr" is passed over because it does not end a frame; "capturing" and "error" do.
  size_t finished_locked() {
    size_t n = 0;
    for (const auto& s : seen_)
      if (s.name == "ocr-status" && s.payload["state"] != "ocr") ++n;
    return n;
  }
  ojson last_status_locked() {
    for (auto it = seen_.rbegin(); it != seen_.rend(); ++it)
      if (it->name == "ocr-status") return it->payload;
    return nullptr;
  }
  // Returns copies, so that checks run without the lock.
  std::vector<ojson> captured() {
    std::lock_guard lock(mu_);
    std::vector<ojson> out;
    for (const auto& s : seen_)
      if (s.name == "text-captured") out.push_back(s.payload);
    return out;
  }
  // The text is emitted right after the status that frame() waits for.
  void wait_captured(size_t n) {
    // n is the total since the test began, not the number of further texts.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 20s, [&] {
      return std::count_if(seen_.begin(), seen_.end(), [](const Seen& s) { return s.name == "text-captured"; }) >=
             static_cast<long>(n);
    });
  }
  std::vector<std::string> captured_texts() {
    std::vector<std::string> out;
    for (const auto& c : captured()) out.push_back(c["text"]);
    return out;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
};

ojson text(const std::string& t) { return ojson{{"text", t}}; }

TEST_F(Worker, EmitsNewLinesOnceAndReportsEveryRecognition) {
  // fetch_add returns the old value, so the sum is the generation now current: from 4, the counter
  // and the session both become 5. Any later move of the counter makes this session stale.
  const uint64_t session = ocr_generation().fetch_add(1) + 1;
  auto [sender, receiver] = make_frame_channel();
  std::thread worker([r = std::move(receiver), session]() mutable {
    ocr_worker(std::move(r), "paddleocr", std::nullopt, "冒険のタイトル画面", session);
  });

  // The space inside the first line is removed before it is emitted, and the second line is
  // dropped for having no Japanese.
  auto st = frame(sender, text("今日は 良い天気\nScore 100\n"));
  EXPECT_EQ(st["state"], "capturing");
  EXPECT_EQ(st["engine"], "paddleocr");
  EXPECT_TRUE(st["lastMs"].is_number_unsigned());
  wait_captured(1);
  EXPECT_EQ(captured_texts(), std::vector<std::string>{"今日は良い天気"});
  EXPECT_EQ(captured()[0]["source"], "ocr");
  EXPECT_EQ(captured()[0]["windowTitle"], "冒険のタイトル画面");

  // The same screen again: every line is in the last set, nothing is emitted.
  frame(sender, text("今日は良い天気"));
  // The title, and two equal new lines (both kept), with the old one.
  frame(sender, text("冒険のタイトル画面\n次の台詞\n次の台詞\n今日は良い天気"));
  // The repeated screen added nothing, so this frame brings the total to two. Its two kept lines
  // arrive as one text joined by LF.
  wait_captured(2);
  EXPECT_EQ(captured_texts(), (std::vector<std::string>{"今日は良い天気", "次の台詞\n次の台詞"}));

  // Failures are statuses with the engine, and leave the line history alone.
  st = frame(sender, ojson{{"error", "engine crashed"}, {"text", "無視"}});
  // An error outweighs the text that came with it.
  EXPECT_EQ(st.dump(), R"({"state":"error","engine":"paddleocr","message":"engine crashed"})");
  // A reply with one field of the wrong type fails as a whole, its readable text included.
  st = frame(sender, ojson{{"text", "壊れた返事"}, {"time_ms", 12.5}});
  EXPECT_EQ(st["message"], "invalid type: floating point `12.5`, expected u64");

  // Five empty recognitions forget every line seen before them.
  for (int i = 0; i < 5; ++i) {
    // A null text is a successful recognition of nothing, hence "capturing" and not "error".
    st = frame(sender, ojson{{"text", nullptr}});
    EXPECT_EQ(st["state"], "capturing");
  }
  frame(sender, text("次の台詞"));
  wait_captured(3);
  EXPECT_EQ(captured_texts().back(), "次の台詞");
  // This line was already emitted once, so its return shows the history was emptied. Exactly three
  // texts also proves that neither failed reply had its text emitted.
  EXPECT_EQ(captured_texts().size(), 3u);

  // Closing the channel ends the worker.
  { auto gone = std::move(sender); }
  // Returns only because the sender was destroyed at the end of the block above.
  worker.join();
}

TEST_F(Worker, EndsWithoutAStatusOnAFrameOfAStaleSession) {
  const uint64_t session = ocr_generation().fetch_add(1) + 1;
  auto [sender, receiver] = make_frame_channel();
  std::thread worker([r = std::move(receiver), session]() mutable {
    ocr_worker(std::move(r), "paddleocr", std::nullopt, "", session);
  });
  frame(sender, text("最初の行"));
  wait_captured(1);
  EXPECT_EQ(captured().back()["windowTitle"], "");
  stop_ocr_session();  // nothing runs: only the generation moves
  size_t before = finished();
  std::string body = text("次の行").dump();
  ASSERT_TRUE(sender.try_offer(std::vector<uint8_t>(body.begin(), body.end())));
  // The sender is still open, so the worker ends because of the stale session, not a closed
  // channel. Joining first also means no event can still arrive while the checks below run.
  worker.join();
  EXPECT_EQ(finished(), before);
  EXPECT_EQ(captured_texts(), std::vector<std::string>{"最初の行"});
}

}  // namespace
