/*
 * Covers the data that passes between a capture and its reader: the optional region argument, the
 * channel that carries frames, and the state shared across sessions. The region cases are
 * table-driven and compare whole error texts. The channel cases follow one slot through full,
 * drained, closed by its senders and closed by its receiver. The last frame and the generation
 * counter outlive a single test, so the last test stores its own frame and compares the counter
 * with an earlier reading.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "screen/ocr_capture.hpp"

using namespace qrv::screen;
using ojson = nlohmann::ordered_json;

namespace {

std::string region_result(const char* args_text) {
  ojson args = ojson::parse(args_text);
  qrv::ArgReader reader(args, "start_ocr_session");
  auto r = parse_ocr_region(reader);
  if (!r) return "error: " + r.error();
  // Success can still hold no region: a missing key and an explicit null both end here, apart from
  // the parse errors above.
  if (!*r) return "none";
  const auto& g = **r;
  return std::to_string(g.x) + "," + std::to_string(g.y) + "," + std::to_string(g.w) + "," + std::to_string(g.h);
}

}  // namespace

// Both the object and the four-element array form are accepted. The bounds are those of 32
// unsigned bits: 4294967295 passes, 4294967296 is refused.
TEST(OcrRegionArg, Table) {
  const std::string lead = "error: invalid args `region` for command `start_ocr_session`: ";
  struct Case {
    const char* args;
    std::string want;
  } cases[] = {
      {R"({})", "none"},
      {R"({"region":null})", "none"},
      {R"({"region":{"x":1,"y":2,"w":3,"h":4}})", "1,2,3,4"},
      {R"({"region":{"h":4,"w":3,"extra":"ignored","y":2,"x":1}})", "1,2,3,4"},
      {R"({"region":[10,20,30,4294967295]})", "10,20,30,4294967295"},
      {R"({"region":{"x":1,"y":2,"h":4}})", lead + "missing field `w`"},
      {R"({"region":{}})", lead + "missing field `x`"},
      {R"({"region":[1,2,3]})", lead + "invalid length 3, expected struct OcrRegion with 4 elements"},
      {R"({"region":[]})", lead + "invalid length 0, expected struct OcrRegion with 4 elements"},
      {R"({"region":[1,2,3,4,5]})", lead + "invalid length 5, expected fewer elements in array"},
      {R"({"region":"1,2,3,4"})", lead + "invalid type: string \"1,2,3,4\", expected struct OcrRegion"},
      {R"({"region":7})", lead + "invalid type: integer `7`, expected struct OcrRegion"},
      {R"({"region":true})", lead + "invalid type: boolean `true`, expected struct OcrRegion"},
      {R"({"region":{"x":-1,"y":2,"w":3,"h":4}})", lead + "invalid value: integer `-1`, expected u32"},
      {R"({"region":{"x":1,"y":2,"w":4294967296,"h":4}})", lead + "invalid value: integer `4294967296`, expected u32"},
      {R"({"region":{"x":1.5,"y":2,"w":3,"h":4}})", lead + "invalid type: floating point `1.5`, expected u32"},
      {R"({"region":[1,"2",3,4]})", lead + "invalid type: string \"2\", expected u32"},
      // The element's type is looked at before the length, as the reader walks the sequence.
      {R"({"region":["a"]})", lead + "invalid type: string \"a\", expected u32"},
  };
  for (const auto& c : cases) EXPECT_EQ(region_result(c.args), c.want) << c.args;
}

TEST(OcrRegionArg, ArgumentsThatAreNotAnObject) {
  ojson args = ojson::array({1});
  qrv::ArgReader reader(args, "start_ocr_session");
  EXPECT_FALSE(parse_ocr_region(reader).has_value());
}

TEST(FrameChannel, HoldsOneAndNeverWaits) {
  auto [tx, rx] = make_frame_channel();
  EXPECT_TRUE(tx.try_offer({1}));
  EXPECT_FALSE(tx.try_offer({2}));  // full: dropped, not queued
  EXPECT_EQ(rx.receive(), std::vector<uint8_t>{1});
  EXPECT_TRUE(tx.try_offer({3}));
  EXPECT_EQ(rx.receive(), std::vector<uint8_t>{3});
}

TEST(FrameChannel, ClosesWhenTheLastSenderGoes) {
  auto [tx, rx] = make_frame_channel();
  // Held by pointer so that the second sender can be destroyed at a chosen moment with reset().
  auto copy = std::make_unique<qrv::screen::FrameSender>(tx);
  EXPECT_TRUE(copy->try_offer({9}));
  { auto gone = std::move(tx); }
  // One sender is gone by now, but the copy keeps the channel open and the queued frame is still
  // delivered.
  EXPECT_EQ(rx.receive(), std::vector<uint8_t>{9});
  auto waiting = std::async(std::launch::async, [&rx] { return rx.receive(); });
  // The timeout shows that an empty channel with a living sender blocks instead of returning
  // nullopt.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  copy.reset();
  EXPECT_EQ(waiting.get(), std::nullopt);
}

TEST(FrameChannel, ReceiverCloseRefusesOffersButKeepsTheItem) {
  auto [tx, rx] = make_frame_channel();
  EXPECT_TRUE(tx.try_offer({5}));
  rx.close();
  EXPECT_FALSE(tx.try_offer({6}));
  EXPECT_EQ(rx.receive(), std::vector<uint8_t>{5});
  EXPECT_EQ(rx.receive(), std::nullopt);
}

TEST(FrameChannel, ReceiveWakesOnAnOfferFromAnotherThread) {
  auto [tx, rx] = make_frame_channel();
  // The thread gets its own copy of the sender, so the outer one keeps the channel open
  // throughout.
  std::thread t([tx = tx]() mutable {
    // The pause lets receive() block first; if it starts late, the slot holds the frame and the
    // result is the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    tx.try_offer({7});
  });
  EXPECT_EQ(rx.receive(), std::vector<uint8_t>{7});
  t.join();
}

TEST(OcrShared, LastFrameIsACopyAndGenerationCounts) {
  store_last_ocr_frame({1, 2, 3});
  auto a = last_ocr_frame();
  ASSERT_TRUE(a);
  a->push_back(4);
  EXPECT_EQ(last_ocr_frame(), (std::vector<uint8_t>{1, 2, 3}));
  store_last_ocr_frame({8});
  EXPECT_EQ(last_ocr_frame(), std::vector<uint8_t>{8});
  uint64_t before = ocr_generation().load();
  ocr_generation().fetch_add(1);
  EXPECT_EQ(ocr_generation().load(), before + 1);
}
