// The loopback's arithmetic: conversions, the ring's trim rule, mix, resample, normalisation.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "audio/dsp.hpp"

using namespace qrv::audio;

namespace {
// The same floats bit for bit, any NaN matching any NaN.
bool same_samples(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::isnan(a[i]) && std::isnan(b[i])) continue;
    if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) return false;
  }
  return true;
}

// Noise, whose neighbours lie far apart so that a weight off by one float step shows in the
// result, and the odd values a capture can hold.
std::vector<float> test_signal(size_t n) {
  std::vector<float> x(n);
  uint32_t state = 12345;
  for (float& v : x) {
    state = state * 1664525u + 1013904223u;
    v = static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
  }
  const float odd[] = {-0.0f, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(), 1e-40f};
  for (size_t i = 0; i < 4 && 5 + 97 * i < n; ++i) x[5 + 97 * i] = odd[i];
  return x;
}
}  // namespace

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

// A hole in the record stream stands for that much time: it is kept as silence, so what was
// recorded before it stays as far from the ring's newest sample as it was from the moment
// that sample came in. Both sample types, and a hole that wraps the storage.
TEST(SampleRing, AHoleInTheRecordIsKeptAsSilence) {
  struct {
    SampleType type;
    size_t hole_bytes;
    std::vector<float> want;
  } cases[] = {
      {SampleType::f32, 3 * sizeof(float), {1, 2, 0, 0, 0, 3}},
      {SampleType::i16, 4 * sizeof(int16_t), {1, 2, 0, 0, 0, 0, 3}},
  };
  for (auto& c : cases) {
    SampleRing ring(5);  // smaller than what goes in: the hole wraps the storage
    auto block = [&](float v) {
      if (c.type == SampleType::f32) {
        push_record_block(ring, &v, sizeof v, c.type, 100);
      } else {
        const int16_t x = static_cast<int16_t>(v * 32767);
        push_record_block(ring, &x, sizeof x, c.type, 100);
      }
    };
    block(1.0f / 4);
    block(2.0f / 4);
    push_record_block(ring, nullptr, c.hole_bytes, c.type, 100);
    block(3.0f / 4);
    auto got = ring.newest(100);
    ASSERT_EQ(got.size(), c.want.size()) << "the hole was not kept as silence";
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.want[i] / 4, 1e-4) << i;
  }
  // A hole trims the ring like any block: the limit holds.
  SampleRing ring(8);
  const float one = 1;
  for (int i = 0; i < 4; ++i) push_record_block(ring, &one, sizeof one, SampleType::f32, 4);
  push_record_block(ring, nullptr, 3 * sizeof(float), SampleType::f32, 4);
  EXPECT_EQ(ring.newest(100), (std::vector<float>{1, 0, 0, 0}));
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

// The resampler works its positions out in blocks, relative to each block's first input; every
// output must still be the interpolation at i / (16000 / rate) as written out plainly here, at
// rates that divide evenly and rates that do not, across block edges, up to the last input,
// and over a whole 30 s window at a rate where positions taken as products with the reciprocal
// would give thousands of outputs another weight.
TEST(Resample, EveryOutputIsTheInterpolationAtItsPosition) {
  struct {
    uint32_t rate;
    size_t n;
  } cases[] = {{48000, 3 * 256 * 3 + 7}, {44100, 20000}, {37800, 37800 * 30}, {22050, 7777}, {11025, 4000}, {96000, 50000},
               {192000, 12001},      {8000, 1000},    {7, 3},       {44056, 9999},  {4'000'000'000u, 1'000'000}};
  for (auto c : cases) {
    const std::vector<float> x = test_signal(c.n);
    const double ratio = 16000.0 / c.rate;
    const size_t n_out = static_cast<size_t>(static_cast<double>(c.n) * ratio);
    std::vector<float> want(n_out);
    for (size_t i = 0; i < n_out; ++i) {
      const double src = static_cast<double>(i) / ratio;
      const size_t k = static_cast<size_t>(std::floor(src));
      const float frac = static_cast<float>(src - static_cast<double>(k));
      const size_t j = std::min(k + 1, c.n - 1);
      want[i] = (1.0f - frac) * x[k] + frac * x[j];
    }
    EXPECT_TRUE(same_samples(resample_linear(x, c.rate), want)) << c.rate << " Hz, " << c.n << " samples";
  }
}

// The slice mixes and resamples while it reads the ring: exactly what the two steps give on the
// ring's copy, whether the window wraps between frames (the interpolation then reads across
// the wrap), inside a frame, or not at all, for one, two and six channels, below, at and above
// 16 kHz.
TEST(SampleRing, NewestMono16kIsTheMixResampled) {
  struct {
    size_t capacity;
    std::vector<size_t> blocks;
    uint16_t ch;
    uint32_t rate;
    size_t want;
  } cases[] = {
      {48000 * 2, {60000, 60000}, 2, 48000, 96000},  // wraps between frames, mid-block
      {48000 * 2, {60000, 60000}, 2, 48000, 50001},  // and ends on a part frame
      {44100 * 2, {30000, 70000}, 2, 44100, 88200},
      {44100, {30000, 30000}, 1, 44100, 44100},
      {6 * 9000, {6 * 5000, 6 * 6000}, 6, 44100, 6 * 9000},
      {8001, {5000, 6000}, 2, 48000, 8000},          // wraps inside a frame
      {2 * 4000, {2 * 3000, 2 * 2000}, 2, 8000, 8000},  // upsampling across the wrap
      {2 * 4000, {2 * 3000}, 2, 22050, 100000},      // no wrap, more wanted than held
      {2 * 4000, {2 * 3000, 2 * 2000}, 2, 16000, 8000},
      {100, {60}, 2, 48000, 1},                      // less than a frame
  };
  for (const auto& c : cases) {
    SampleRing ring(c.capacity);
    size_t next = 0;
    for (size_t n : c.blocks) {
      std::vector<float> block = test_signal(next + n);
      block.erase(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(next));
      next += n;
      ring.push(std::span<const float>(block), c.capacity, [](float x) { return x; });
    }
    size_t taken = 99, taken_steps = 98;
    const std::vector<float> got = ring.newest_mono_16k(c.want, c.ch, c.rate, taken);
    const std::vector<float> want = resample_linear(ring.newest_mono(c.want, c.ch, taken_steps), c.rate);
    EXPECT_EQ(taken, taken_steps) << c.capacity << "/" << c.want;
    EXPECT_TRUE(same_samples(got, want)) << c.ch << " channels at " << c.rate << ", " << c.capacity << "/" << c.want;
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

// The peak is looked for in eight lanes and a tail: wherever it lies, with a NaN beside it,
// it sets the gain, and a NaN stays what it was.
TEST(Normalize, PeakFoundAtEveryPlace) {
  for (size_t n : {1u, 7u, 8u, 9u, 16u, 23u}) {
    for (size_t at = 0; at < n; ++at) {
      std::vector<float> s(n, 0.1f);
      s[at] = -0.5f;
      const size_t nan_at = (at + 3) % n;
      if (nan_at != at) s[nan_at] = std::numeric_limits<float>::quiet_NaN();
      EXPECT_NEAR(normalize_peak(s), 5.0f, 0.05) << n << "/" << at;
      EXPECT_FLOAT_EQ(s[at], -kTargetPeak) << n << "/" << at;
      if (nan_at != at) {
        EXPECT_TRUE(std::isnan(s[nan_at])) << n << "/" << at;
      }
    }
  }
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
  // The WAV's conversion loop is vectorised: the same values there, in runs long enough to
  // take that path.
  std::vector<float> run;
  for (int rep = 0; rep < 4; ++rep)
    for (auto c : cases) run.push_back(c.in);
  const std::string w = wav_file_bytes(run);
  for (size_t i = 0; i < run.size(); ++i) {
    int16_t v;
    std::memcpy(&v, w.data() + 44 + 2 * i, 2);
    EXPECT_EQ(v, cases[i % std::size(cases)].out) << run[i];
  }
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
