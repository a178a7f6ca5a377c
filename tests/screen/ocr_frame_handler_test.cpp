// The OCR frame handler on an injected clock with synthetic frames, and the pixel work under it.
#include <gtest/gtest.h>

#include <png.h>

#include <algorithm>
#include <cstring>

#include "screen/frame_image.hpp"
#include "screen/ocr_frame_handler.hpp"

namespace qrv::screen {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A BGRA picture made of nine column bands whose brightness rises (kind 0), falls (kind 1) or
// zig-zags (kind 2); `jitter` nudges one pixel, which moves the exact hash and not the
// perceptual one.
std::vector<uint8_t> picture(int kind, int jitter = 0, uint32_t w = 90, uint32_t h = 80) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint32_t band = x * 9 / w;
      uint8_t v = kind == 0 ? static_cast<uint8_t>(20 + band * 25)
                  : kind == 1 ? static_cast<uint8_t>(220 - band * 25)
                              : static_cast<uint8_t>(band % 2 ? 200 : 40);
      uint8_t* p = px.data() + (static_cast<size_t>(y) * w + x) * 4;
      p[0] = v;                                // blue
      p[1] = v;                                // green
      p[2] = static_cast<uint8_t>(255 - v);    // red
      p[3] = 0xff;
    }
  px[4 * (w * (h / 2) + w / 2)] = static_cast<uint8_t>(px[4 * (w * (h / 2) + w / 2)] + jitter);
  return px;
}

class FakeFrame final : public CaptureFrame {
 public:
  FakeFrame(std::vector<uint8_t> px, uint32_t w, uint32_t h) : px_(std::move(px)), w_(w), h_(h) {}
  uint32_t width() const override { return w_; }
  uint32_t height() const override { return h_; }
  Result<const uint8_t*> pixels() override {
    ++reads;
    if (unreadable) return fail("X error BadDrawable");
    return px_.data();
  }
  bool unreadable = false;
  int reads = 0;

 private:
  std::vector<uint8_t> px_;
  uint32_t w_, h_;
};

struct Rig {
  Clock::time_point t0 = Clock::now();
  Clock::time_point now = t0;
  std::vector<nlohmann::json> statuses;
  uint64_t session = ocr_generation().fetch_add(1) + 1;
  std::optional<FrameReceiver> rx;
  std::optional<FrameSender> tx;  // stands for a busy worker's frame
  std::unique_ptr<OcrFrameHandler> handler;
  std::optional<std::vector<uint8_t>> last_png;

  explicit Rig(std::optional<OcrRegion> region = std::nullopt) {
    auto [tx, r] = make_frame_channel();
    rx = r;
    this->tx = tx;
    OcrHandlerHooks hooks;
    hooks.now = [this] { return now; };
    hooks.emit_status = [this](const nlohmann::json& s) { statuses.push_back(s); };
    handler = std::make_unique<OcrFrameHandler>(tx, region, session, hooks);
  }
  // One frame at `ms` after the handler was made; whether a PNG was offered and taken. With
  // `leave` the PNG stays in the channel (a busy worker).
  bool frame_at(int ms, const std::vector<uint8_t>& px, bool leave = false, bool* stop = nullptr,
                uint32_t w = 90, uint32_t h = 80) {
    now = t0 + std::chrono::milliseconds(ms);
    FakeFrame f(px, w, h);
    bool s = false;
    EXPECT_TRUE(handler->on_frame(f, s));
    if (stop) *stop = s;
    if (leave) return false;
    last_png = rx->try_receive();
    return last_png.has_value();
  }
};

struct Decoded {
  uint32_t w = 0, h = 0;
  std::vector<uint8_t> rgba;
};
Decoded decode_png(const std::vector<uint8_t>& file) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Decoded out;
  if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) return out;
  image.format = PNG_FORMAT_RGBA;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) return {};
  out.w = image.width;
  out.h = image.height;
  return out;
}

// --- settle / differ timeline ----------------------------------------------------------------

struct Step {
  int ms;
  int kind;
  int jitter;
  bool submitted;
};

void run_timeline(const char* name, const std::vector<Step>& steps) {
  Rig rig;
  for (const auto& s : steps)
    EXPECT_EQ(rig.frame_at(s.ms, picture(s.kind, s.jitter)), s.submitted) << name << " at " << s.ms << " ms";
  EXPECT_TRUE(rig.statuses.empty()) << name;
}

TEST(OcrFrameHandler, SettleAndDifferTimelines) {
  run_timeline("a still picture goes once, 300 ms after it last changed",
               {{0, 0, 0, false}, {100, 0, 0, false}, {200, 0, 0, false}, {300, 0, 0, true}, {400, 0, 0, false},
                {5000, 0, 0, false}});
  run_timeline("frames closer than 100 ms are dropped unseen",
               // (the picture at 340 ms would have restarted the rest had it been looked at)
               {{0, 0, 0, false}, {250, 1, 0, false}, {340, 2, 0, false}, {560, 1, 0, true}});
  run_timeline("a new picture waits for its rest and for 500 ms since the last hand-over",
               {{0, 0, 0, false}, {300, 0, 0, true}, {400, 1, 0, false}, {700, 1, 0, false},
                {800, 1, 0, true}});
  run_timeline("the same picture again after a change is not handed over again",
               {{0, 0, 0, false}, {300, 0, 0, true}, {400, 1, 0, false}, {500, 0, 0, false},
                {900, 0, 0, false}, {3000, 0, 0, false}});
  run_timeline("a picture that keeps changing a little rests after 2 s without a visual jump",
               {{0, 0, 1, false}, {300, 0, 2, false}, {600, 0, 3, false}, {1000, 0, 4, false},
                {1900, 0, 5, false}, {2000, 0, 6, true}, {2100, 1, 7, false}, {2600, 1, 8, false},
                {4000, 1, 9, false}, {4100, 1, 10, true}});
  run_timeline("a picture that changes completely on every frame never rests",
               {{0, 0, 0, false}, {100, 1, 0, false}, {200, 2, 0, false}, {300, 0, 0, false},
                {400, 1, 0, false}, {500, 2, 0, false}});
}

// A 9 x 8 grey picture: at the hash's own size each row's rising neighbour pairs are its bits.
// Every row rises left to right, except that the first `flipped` rows start with a falling pair,
// so the picture's hash differs from the all-rising one in exactly `flipped` bits.
std::vector<uint8_t> rows_rising_except(int flipped) {
  std::vector<uint8_t> px(9 * 8 * 4);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 9; ++x) {
      int v = 20 + x * 25;
      if (y < flipped && x == 0) v = 40;  // 40 then 45: still rising...
      if (y < flipped && x == 1) v = 10;  // ...unless the second one drops below the first
      uint8_t* p = px.data() + (static_cast<size_t>(y) * 9 + x) * 4;
      p[0] = p[1] = p[2] = static_cast<uint8_t>(v);
      p[3] = 0xff;
    }
  return px;
}

TEST(OcrFrameHandler, APictureFourBitsFromTheLastHandedOverGoesAgainAndThreeBitsDoesNot) {
  auto hash_of = [](const std::vector<uint8_t>& px) {
    auto rgba = crop_to_rgba(px.data(), 9, 0, 0, 9, 8);
    return perceptual_hash(rgba.data(), 9, 8);
  };
  const auto base = rows_rising_except(0);
  ASSERT_EQ(hash_distance(hash_of(base), hash_of(rows_rising_except(3))), 3);
  ASSERT_EQ(hash_distance(hash_of(base), hash_of(rows_rising_except(4))), 4);
  struct Case {
    int flipped;
    bool handed_over;
  };
  for (const Case& c : {Case{4, true}, Case{3, false}}) {
    Rig rig;
    const auto next = rows_rising_except(c.flipped);
    rig.frame_at(0, base, false, nullptr, 9, 8);
    ASSERT_TRUE(rig.frame_at(300, base, false, nullptr, 9, 8));
    // The new picture has rested (300 ms unchanged) and 500 ms have passed since the hand-over.
    EXPECT_FALSE(rig.frame_at(400, next, false, nullptr, 9, 8)) << c.flipped;
    EXPECT_EQ(rig.frame_at(800, next, false, nullptr, 9, 8), c.handed_over) << c.flipped << " bits";
    EXPECT_FALSE(rig.frame_at(3000, next, false, nullptr, 9, 8)) << c.flipped;
  }
}

TEST(OcrFrameHandler, AFullChannelDropsTheFrameButKeepsItAsTheLastFrame) {
  Rig rig;
  rig.frame_at(0, picture(0));
  EXPECT_TRUE(rig.frame_at(300, picture(0)));
  ASSERT_TRUE(rig.tx->try_offer({1}));  // the worker is busy with a frame
  rig.frame_at(400, picture(1), true);
  rig.frame_at(800, picture(1), true);  // settled, differs and due, but the channel is full
  auto kept = last_ocr_frame();
  ASSERT_TRUE(kept);
  auto expected = picture(1);
  EXPECT_EQ(decode_png(*kept).rgba, crop_to_rgba(expected.data(), 90, 0, 0, 90, 80));
  EXPECT_EQ(rig.rx->try_receive(), std::vector<uint8_t>{1});
  // Nothing was counted as handed over, so the next frame offers the picture again.
  EXPECT_TRUE(rig.frame_at(900, picture(1)));
  EXPECT_EQ(*rig.last_png, *kept);
}

TEST(OcrFrameHandler, TheRegionIsCutOutAndSwappedToRgba) {
  Rig rig(OcrRegion{10, 5, 30, 20});
  auto px = picture(0);
  px[(static_cast<size_t>(5) * 90 + 10) * 4 + 3] = 0x40;  // alpha is copied as it is
  rig.frame_at(0, px);
  ASSERT_TRUE(rig.frame_at(300, px));
  auto d = decode_png(*rig.last_png);
  EXPECT_EQ(d.w, 30u);
  EXPECT_EQ(d.h, 20u);
  auto want = crop_to_rgba(px.data(), 90, 10, 5, 30, 20);
  EXPECT_EQ(d.rgba, want);
  // Blue, green, red, alpha became red, green, blue, alpha.
  const uint8_t* src = px.data() + (static_cast<size_t>(5) * 90 + 10) * 4;
  EXPECT_EQ(want[0], src[2]);
  EXPECT_EQ(want[1], src[1]);
  EXPECT_EQ(want[2], src[0]);
  EXPECT_EQ(want[3], 0x40);
}

TEST(OcrFrameHandler, RegionFit) {
  struct Case {
    OcrRegion r;
    bool fits;
  } cases[] = {
      {{0, 0, 90, 80}, true},     {{60, 50, 30, 30}, true},   {{61, 0, 30, 10}, false},
      {{0, 51, 10, 30}, false},   {{0, 0, 0, 10}, false},     {{0, 0, 10, 0}, false},
      {{4294967295u, 0, 1, 1}, false}, {{1, 0, 4294967295u, 1}, false}, {{0, 4294967295u, 1, 2}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(region_fits(c.r, 90, 80), c.fits) << c.r.x << "," << c.r.y << "," << c.r.w << "," << c.r.h;
}

TEST(OcrFrameHandler, ARegionThatNoLongerFitsEndsTheSessionOnce) {
  Rig rig(OcrRegion{0, 0, 90, 80});
  rig.frame_at(0, picture(0));
  bool stop = false;
  // The window shrank: the next processed frame ends the session.
  EXPECT_FALSE(rig.frame_at(100, picture(0, 0, 80, 80), false, &stop, 80, 80));
  EXPECT_TRUE(stop);
  ASSERT_EQ(rig.statuses.size(), 1u);
  EXPECT_EQ(rig.statuses[0].dump(), R"({"message":"window size changed — re-select the OCR region","state":"error"})");
  EXPECT_EQ(ocr_generation().load(), rig.session + 1);
  // A late frame of the ended session only stops.
  stop = false;
  rig.frame_at(300, picture(0), false, &stop);
  EXPECT_TRUE(stop);
  EXPECT_EQ(rig.statuses.size(), 1u);
  EXPECT_EQ(ocr_generation().load(), rig.session + 1);
}

TEST(OcrFrameHandler, AStaleSessionStopsWithoutAWord) {
  Rig rig;
  ocr_generation().fetch_add(1);  // a stop
  auto px = picture(0);
  FakeFrame f(px, 90, 80);
  bool stop = false;
  EXPECT_TRUE(rig.handler->on_frame(f, stop));
  EXPECT_TRUE(stop);
  EXPECT_EQ(f.reads, 0);
  EXPECT_TRUE(rig.handler->stale());
  rig.handler->on_closed();  // the stale capture's window closing cannot end a newer session
  rig.handler->on_failed("X error");
  EXPECT_TRUE(rig.statuses.empty());
  EXPECT_EQ(ocr_generation().load(), rig.session + 1);
}

TEST(OcrFrameHandler, ClosedWindowAndUnreadablePixels) {
  {
    Rig rig;
    EXPECT_FALSE(rig.handler->stale());
    rig.handler->on_closed();
    ASSERT_EQ(rig.statuses.size(), 1u);
    EXPECT_EQ(rig.statuses[0].dump(), R"({"message":"captured window was closed","state":"error"})");
    EXPECT_EQ(ocr_generation().load(), rig.session + 1);
  }
  {
    Rig rig;
    auto px = picture(0);
    FakeFrame f(px, 90, 80);
    f.unreadable = true;
    bool stop = false;
    auto r = rig.handler->on_frame(f, stop);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "X error BadDrawable");
    // The capture reports the failure back once it has ended; the session ends with it.
    rig.handler->on_failed(r.error());
    ASSERT_EQ(rig.statuses.size(), 1u);
    EXPECT_EQ(rig.statuses[0]["state"], "error");
    EXPECT_EQ(rig.statuses[0]["message"], "reading the captured window failed: X error BadDrawable");
    EXPECT_EQ(ocr_generation().load(), rig.session + 1);
  }
}

// --- pixel work ------------------------------------------------------------------------------

TEST(FrameImage, SipHashReferenceVectors) {
  // The reference vectors of SipHash-2-4 (key 00..0f): the same rounds with other counts.
  std::vector<uint8_t> msg;
  const uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  EXPECT_EQ(siphash(2, 4, k0, k1, msg), 0x726fdb47dd0e0e31ULL);
  for (uint8_t i = 0; i < 15; ++i) msg.push_back(i);
  EXPECT_EQ(siphash(2, 4, k0, k1, msg), 0xa129ca6149be45e5ULL);
  for (uint8_t i = 15; i < 63; ++i) msg.push_back(i);
  EXPECT_EQ(siphash(2, 4, k0, k1, msg), 0x958a324ceb064572ULL);
  // The exact hash is that of the length prefix and the bytes as one message.
  std::vector<uint8_t> body = {9, 8, 7};
  std::vector<uint8_t> whole = {3, 0, 0, 0, 0, 0, 0, 0, 9, 8, 7};
  EXPECT_EQ(exact_hash(body), siphash(1, 3, 0, 0, whole));
  EXPECT_NE(exact_hash(body), siphash(2, 4, 0, 0, whole));
}

TEST(FrameImage, PerceptualHashBitsAndDistance) {
  auto rising = picture(0), falling = picture(1);
  auto rgba_r = crop_to_rgba(rising.data(), 90, 0, 0, 90, 80);
  auto rgba_f = crop_to_rgba(falling.data(), 90, 0, 0, 90, 80);
  std::vector<uint8_t> ramp(200 * 50 * 4);
  for (size_t i = 0; i < 200 * 50; ++i) {
    uint8_t v = static_cast<uint8_t>((i % 200) * 255 / 199);
    ramp[i * 4] = ramp[i * 4 + 1] = ramp[i * 4 + 2] = v;
    ramp[i * 4 + 3] = 0;  // alpha is not looked at
  }
  EXPECT_EQ(perceptual_hash(ramp.data(), 200, 50), (PerceptualHash{255, 255, 255, 255, 255, 255, 255, 255}));
  std::vector<uint8_t> flat(40 * 40 * 4, 128);
  EXPECT_EQ(perceptual_hash(flat.data(), 40, 40), PerceptualHash{});  // equal neighbours give 0
  auto hr = perceptual_hash(rgba_r.data(), 90, 80), hf = perceptual_hash(rgba_f.data(), 90, 80);
  EXPECT_GE(hash_distance(hr, hf), 32);
  // One pixel nudged: the exact hash moves, the perceptual one does not.
  auto nudged = picture(0, 3);
  auto rgba_n = crop_to_rgba(nudged.data(), 90, 0, 0, 90, 80);
  EXPECT_NE(exact_hash(rgba_n), exact_hash(rgba_r));
  EXPECT_LT(hash_distance(perceptual_hash(rgba_n.data(), 90, 80), hr), 4);
  // A region of any shape, one pixel high or wide included, still gives a hash.
  (void)perceptual_hash(rgba_r.data(), 90, 1);
  (void)perceptual_hash(rgba_r.data(), 1, 1);
  EXPECT_EQ(hash_distance(PerceptualHash{0xff, 0, 0, 0, 0, 0, 0, 1}, PerceptualHash{}), 9);
}

TEST(FrameImage, PngRoundTripAndDensity) {
  auto px = picture(2, 0, 33, 7);
  auto rgba = crop_to_rgba(px.data(), 33, 0, 0, 33, 7);
  auto png = encode_png_rgba(rgba.data(), 33, 7, 1.0);
  ASSERT_TRUE(png);
  auto d = decode_png(*png);
  EXPECT_EQ(d.w, 33u);
  EXPECT_EQ(d.h, 7u);
  EXPECT_EQ(d.rgba, rgba);
  // 1 dot per inch is 39 dots per metre.
  const uint8_t phys[] = {'p', 'H', 'Y', 's', 0, 0, 0, 39, 0, 0, 0, 39, 1};
  EXPECT_NE(std::search(png->begin(), png->end(), std::begin(phys), std::end(phys)), png->end());
  EXPECT_FALSE(encode_png_rgba(rgba.data(), 0, 7));
}

}  // namespace
}  // namespace qrv::screen
