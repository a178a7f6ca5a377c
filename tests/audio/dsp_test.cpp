// The loopback's arithmetic: conversions, the ring's trim rule, mix, resample, normalisation.
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "audio/dsp.hpp"

using namespace qrv::audio;

TEST(SampleConversion, Table) {
  struct {
    int16_t in;
    float out;
  } i16[] = {{-32768, -1.0000305f}, {32767, 1.0f}, {0, 0.0f}};
  for (auto c : i16) EXPECT_FLOAT_EQ(i16_sample_to_f32(c.in), c.out) << c.in;
  struct {
    uint16_t in;
    float out;
  } u16[] = {{0, -1.0f}, {65535, 1.0f}, {32768, 0.0000153f}};
  for (auto c : u16) EXPECT_NEAR(u16_sample_to_f32(c.in), c.out, 1e-7) << c.in;
}

TEST(TrimRule, Table) {
  struct {
    size_t len, n, limit, drop;
  } cases[] = {
      {90, 10, 100, 0},   // exactly at the limit: nothing
      {91, 10, 100, 1},   // one over: the oldest one
      {50, 200, 100, 50}, // a block longer than the limit empties the ring
      {0, 150, 100, 0},
      {100, 100, 100, 100},
      {2'880'000, 960, 2'880'000, 960},
  };
  for (auto c : cases) EXPECT_EQ(trim_count(c.len, c.n, c.limit), c.drop) << c.len << "+" << c.n;
}

TEST(SampleRing, KeepsNewestAcrossWrapAndGrowsForHugeBlock) {
  SampleRing ring(6);
  auto id = [](float x) { return x; };
  std::vector<float> a{1, 2, 3, 4}, b{5, 6}, c{7, 8, 9};
  ring.push(std::span<const float>(a), 5, id);
  ring.push(std::span<const float>(b), 5, id);  // drops 1
  EXPECT_EQ(ring.newest(10), (std::vector<float>{2, 3, 4, 5, 6}));
  ring.push(std::span<const float>(c), 5, id);  // wraps the storage
  EXPECT_EQ(ring.newest(10), (std::vector<float>{5, 6, 7, 8, 9}));
  EXPECT_EQ(ring.newest(2), (std::vector<float>{8, 9}));
  std::vector<float> big{10, 11, 12, 13, 14, 15, 16, 17};
  ring.push(std::span<const float>(big), 5, id);
  EXPECT_EQ(ring.size(), 8u);  // kept whole, beyond the limit until the next block
  EXPECT_EQ(ring.newest(100), big);
  std::vector<int16_t> d{32767};
  ring.push(std::span<const int16_t>(d), 5, i16_sample_to_f32);
  EXPECT_EQ(ring.newest(100), (std::vector<float>{14, 15, 16, 17, 1.0f}));
}

TEST(SlowCallback, FiveMillisecondsIsNotSlow) {
  EXPECT_FALSE(is_slow_callback(std::chrono::nanoseconds(5'000'000)));
  EXPECT_TRUE(is_slow_callback(std::chrono::nanoseconds(5'000'001)));
}

TEST(Downmix, Table) {
  struct {
    std::vector<float> in;
    uint16_t ch;
    std::vector<float> out;
  } cases[] = {
      {{1, 3, 0.5f, -0.5f}, 2, {2, 0}},
      {{1, 3, 5}, 2, {2}},  // trailing half frame dropped
      {{1}, 2, {}},
      {{0.3f, 0.6f, 0.9f}, 3, {0.6f}},
      {{0.1f, -0.2f}, 1, {0.1f, -0.2f}},
  };
  for (auto& c : cases) {
    auto got = downmix_to_mono(c.in, c.ch);
    ASSERT_EQ(got.size(), c.out.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_FLOAT_EQ(got[i], c.out[i]);
  }
}

// The slice mixes while reading the ring: the same samples as mixing its copy, whether the
// window wraps between frames, inside a frame (a capacity no multiple of the channel count),
// or not at all, and whatever trailing part frame the window holds.
TEST(SampleRing, NewestMonoIsTheMixOfTheNewestCopy) {
  struct {
    size_t capacity, limit;
    std::vector<size_t> blocks;
    uint16_t ch;
    size_t want;
  } cases[] = {
      {12, 12, {8, 8}, 2, 12},  // wraps between frames
      {12, 12, {8, 8}, 2, 7},   // an odd window: its last sample is a part frame
      {7, 7, {4, 4}, 2, 6},     // wraps inside a frame
      {9, 9, {6, 6}, 3, 9},
      {10, 10, {6}, 2, 100},    // more wanted than held
      {10, 10, {6}, 1, 4},
      {10, 10, {1}, 2, 2},      // less than one frame: nothing to mix, one sample taken
  };
  for (const auto& c : cases) {
    SampleRing ring(c.capacity);
    float next = 1;
    for (size_t n : c.blocks) {
      std::vector<float> block(n);
      for (float& x : block) x = next++ * 0.01f;
      ring.push(std::span<const float>(block), c.limit, [](float x) { return x; });
    }
    size_t taken = 99;
    std::vector<float> got = ring.newest_mono(c.want, c.ch, taken);
    std::vector<float> copy = ring.newest(c.want);
    EXPECT_EQ(taken, copy.size());
    EXPECT_EQ(got, downmix_to_mono(copy, c.ch)) << c.capacity << "/" << c.want;
  }
}

// The clip mixes in its window's own buffer: it must give exactly what the steps give one by
// one, for the channel counts and rates a sink reports, odd lengths included.
TEST(SpeechClip, SameAsItsSteps) {
  struct {
    uint16_t ch;
    uint32_t rate;
    size_t n;
  } cases[] = {{1, 16000, 1001}, {2, 48000, 96001}, {2, 16000, 3200}, {6, 44100, 44100 * 6 + 5}, {1, 8000, 0}};
  for (auto c : cases) {
    std::vector<float> in(c.n);
    for (size_t i = 0; i < c.n; ++i) in[i] = 0.4f * std::sin(0.01f * static_cast<float>(i));
    std::vector<float> want = resample_linear(downmix_to_mono(in, c.ch), c.rate);
    float want_gain = normalize_peak(want);
    float gain = 99;
    std::vector<float> got = speech_clip(in, c.rate, c.ch, gain);
    EXPECT_EQ(got, want) << c.ch << " channels at " << c.rate;
    EXPECT_EQ(gain, want_gain);
  }
}

TEST(Resample, LengthsByRate) {
  struct {
    uint32_t rate;
    size_t in, out;
  } cases[] = {{48000, 480000, 160000}, {44100, 441000, 160000}, {16000, 1234, 1234},
               {8000, 100, 200},        {48000, 2, 0},           {48000, 0, 0}};
  for (auto c : cases) EXPECT_EQ(resample_linear(std::vector<float>(c.in, 0.1f), c.rate).size(), c.out) << c.rate;
}

TEST(Resample, UpsamplingInterpolatesAndNeverPassesTheLastSample) {
  std::vector<float> x{0, 1, 0, -1};
  auto y = resample_linear(x, 8000);
  std::vector<float> want{0, 0.5f, 1, 0.5f, 0, -0.5f, -1, -1};
  ASSERT_EQ(y.size(), want.size());
  for (size_t i = 0; i < y.size(); ++i) EXPECT_FLOAT_EQ(y[i], want[i]) << i;
  // 48 kHz to 16 kHz keeps every third sample.
  std::vector<float> z{0, 9, 9, 3, 9, 9, 6, 9, 9};
  EXPECT_EQ(resample_linear(z, 48000), (std::vector<float>{0, 3, 6}));
}

TEST(Normalize, GainsAndSilence) {
  struct {
    float peak;
    float gain_db;
    bool scaled;
  } cases[] = {{0.5f, 5.0f, true}, {1.0f, -1.0f, true}, {0.009f, 0.0f, false}, {0.01f, 39.0f, true}};
  for (auto c : cases) {
    std::vector<float> s{c.peak / 2, -c.peak, 0};
    float g = normalize_peak(s);
    EXPECT_NEAR(g, c.gain_db, 0.05) << c.peak;
    EXPECT_FLOAT_EQ(std::fabs(s[1]), c.scaled ? kTargetPeak : c.peak) << c.peak;
  }
  std::vector<float> nan{std::numeric_limits<float>::quiet_NaN(), 0.5f};
  EXPECT_NEAR(normalize_peak(nan), 5.0f, 0.05);
  EXPECT_FLOAT_EQ(nan[1], kTargetPeak);
  std::vector<float> empty;
  EXPECT_EQ(normalize_peak(empty), 0.0f);
}

TEST(ToI16, ClampTruncateAndNaN) {
  struct {
    float in;
    int16_t out;
  } cases[] = {{1.0f, 32767},   {-1.0f, -32767}, {0.99999f, 32766}, {2.5f, 32767},
               {-7.0f, -32767}, {0.0f, 0},       {-0.00001f, 0},
               {std::numeric_limits<float>::quiet_NaN(), 0},
               {std::numeric_limits<float>::infinity(), 32767}};
  for (auto c : cases) EXPECT_EQ(to_i16_sample(c.in), c.out) << c.in;
}

TEST(Wav, HeaderAndSamples) {
  std::vector<float> s{1.0f, -1.0f, 0.5f};
  std::string w = wav_file_bytes(s);
  ASSERT_EQ(w.size(), 44u + 6u);
  auto u32 = [&](size_t o) { uint32_t v; std::memcpy(&v, w.data() + o, 4); return v; };
  auto u16 = [&](size_t o) { uint16_t v; std::memcpy(&v, w.data() + o, 2); return v; };
  EXPECT_EQ(w.substr(0, 4), "RIFF");
  EXPECT_EQ(u32(4), 42u);
  EXPECT_EQ(w.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32(16), 16u);
  EXPECT_EQ(u16(20), 1);
  EXPECT_EQ(u16(22), 1);
  EXPECT_EQ(u32(24), 16000u);
  EXPECT_EQ(u32(28), 32000u);
  EXPECT_EQ(u16(32), 2);
  EXPECT_EQ(u16(34), 16);
  EXPECT_EQ(w.substr(36, 4), "data");
  EXPECT_EQ(u32(40), 6u);
  EXPECT_EQ(static_cast<int16_t>(u16(44)), 32767);
  EXPECT_EQ(static_cast<int16_t>(u16(46)), -32767);
  EXPECT_EQ(static_cast<int16_t>(u16(48)), 16383);
  EXPECT_EQ(wav_file_bytes({}).size(), 44u);
}

TEST(GainText, SignAndRounding) {
  struct {
    float in;
    const char* out;
  } cases[] = {{5.0f, "+5.0"}, {0.0f, "+0.0"}, {-0.04f, "+0.0"}, {-0.1f, "-0.1"}, {-1.0f, "-1.0"}, {10.46f, "+10.5"}};
  for (auto c : cases) EXPECT_EQ(signed_one_decimal(c.in), c.out) << c.in;
}
