#include "audio/dsp.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <new>
#include <utility>

#include <sys/mman.h>

namespace qrv::audio {

std::vector<float> SampleRing::newest(size_t want) const {
  size_t n = std::min(want, len_);
  std::vector<float> out;
  out.reserve(n);
  if (n == 0) return out;
  size_t start = (head_ + (len_ - n)) % buf_.size();
  size_t first = std::min(n, buf_.size() - start);
  out.insert(out.end(), buf_.begin() + static_cast<std::ptrdiff_t>(start),
             buf_.begin() + static_cast<std::ptrdiff_t>(start + first));
  out.insert(out.end(), buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n - first));
  return out;
}

MappedFloats::MappedFloats(size_t n) {
  if (n == 0) return;
  if (n > SIZE_MAX / sizeof(float)) throw std::bad_alloc();
  void* p = ::mmap(nullptr, n * sizeof(float), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<float*>(p);
  size_ = n;
}

MappedFloats& MappedFloats::operator=(MappedFloats&& o) noexcept {
  if (this != &o) {
    MappedFloats gone(std::move(*this));
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
  }
  return *this;
}

MappedFloats::~MappedFloats() {
  if (data_) ::munmap(data_, size_ * sizeof(float));
}

void SampleRing::grow(size_t need) {
  std::vector<float> kept = newest(len_);
  MappedFloats bigger(std::max(need, buf_.size()));
  std::copy(kept.begin(), kept.end(), bigger.begin());
  buf_ = std::move(bigger);
  head_ = 0;
}

void push_record_block(SampleRing& ring, const void* data, size_t bytes, SampleType type, size_t limit) {
  const size_t width = type == SampleType::i16 ? sizeof(int16_t) : sizeof(float);
  if (!data) {
    ring.push_silence(bytes / width, limit);
  } else if (type == SampleType::i16) {
    ring.push(std::span<const int16_t>(static_cast<const int16_t*>(data), bytes / width), limit, i16_sample_to_f32);
  } else {
    ring.push(std::span<const float>(static_cast<const float*>(data), bytes / width), limit, [](float x) { return x; });
  }
}

namespace {
// One sample per frame: the frame's channels added in order from zero, then divided by the
// channel count. `out` may be `in` itself: frame f lands at f, never past what is still to read.
void mix_frames(const float* in, size_t frames, uint16_t channels, float* out) {
  const float c = static_cast<float>(channels);
  if (channels == 2) {
    // The common case gets a loop the compiler can vectorise; the sum is the same as below.
    for (size_t f = 0; f < frames; ++f) out[f] = (0.0f + in[2 * f] + in[2 * f + 1]) / c;
    return;
  }
  for (size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    for (size_t ch = 0; ch < channels; ++ch) sum += in[f * channels + ch];
    out[f] = sum / c;
  }
}
}  // namespace

std::vector<float> SampleRing::newest_mono(size_t want, uint16_t channels, size_t& taken) const {
  const size_t n = std::min(want, len_);
  taken = n;
  if (channels <= 1) return newest(n);
  std::vector<float> mono(n / channels);
  if (mono.empty()) return mono;
  const size_t start = (head_ + (len_ - n)) % buf_.size();
  const size_t first = std::min(n, buf_.size() - start);
  if (first % channels == 0) {
    // The wrap, if any, falls between frames: two straight runs.
    mix_frames(buf_.data() + start, first / channels, channels, mono.data());
    mix_frames(buf_.data(), mono.size() - first / channels, channels, mono.data() + first / channels);
    return mono;
  }
  const float c = static_cast<float>(channels);
  size_t pos = start;
  for (float& m : mono) {
    float sum = 0.0f;
    for (size_t ch = 0; ch < channels; ++ch) {
      sum += buf_[pos];
      if (++pos == buf_.size()) pos = 0;
    }
    m = sum / c;
  }
  return mono;
}

std::vector<float> downmix_to_mono(std::span<const float> interleaved, uint16_t channels) {
  if (channels <= 1) return {interleaved.begin(), interleaved.end()};
  std::vector<float> mono(interleaved.size() / channels);
  mix_frames(interleaved.data(), mono.size(), channels, mono.data());
  return mono;
}

namespace {
// How many samples linear resampling of n input samples gives: n × ratio, truncated, saturating.
size_t resampled_length(size_t n, double ratio) {
  const double want = static_cast<double>(n) * ratio;
  return want >= static_cast<double>(std::numeric_limits<size_t>::max()) ? std::numeric_limits<size_t>::max()
                                                                          : static_cast<size_t>(want);
}

// Output i reads at src = i / ratio, divided in double precision as it stands (a product with
// the reciprocal rounds otherwise at some rates: at 37.8 kHz one output in 80 gets a weight one
// float step off), from input k = trunc(src), at most the last, and j = k + 1, at
// most the last, with the weight src - k on j.
// src < n, far below 2^63: the signed conversion is exact and cheaper than the unsigned one.
size_t first_read(size_t i, double ratio, size_t last) {
  return std::min(static_cast<size_t>(static_cast<int64_t>(static_cast<double>(i) / ratio)), last);
}

// The first output of [0, n_out) whose k is at least `frame`, n_out if none: k grows with i.
size_t first_output_reading(size_t frame, double ratio, size_t last, size_t n_out) {
  size_t lo = 0, hi = n_out;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (first_read(mid, ratio, last) >= frame) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

// Outputs [begin, end) of the linear interpolation of n input samples, input f being
// `sample(f)`. The positions are worked out a block at a time in loops of fixed length that the
// compiler turns into vector divisions and conversions; a block's positions are taken relative
// to its first k, k0, so that they fit the 32-bit conversion that has a vector form. Both steps
// are exact below 2^53: src - k0 is a whole number of src's units, and so is src - k.
template <class Sample>
void interpolate(size_t n, double ratio, Sample sample, float* out, size_t begin, size_t end) {
  constexpr int kBlock = 256;
  const size_t last = n - 1;
  double src[kBlock];
  int32_t rel[kBlock];
  float frac[kBlock];
  for (size_t i0 = begin; i0 < end; i0 += kBlock) {
    const size_t m = std::min(static_cast<size_t>(kBlock), end - i0);
    const double base = static_cast<double>(i0);  // exact: outputs stay far below 2^53
    // The offset is an int: its conversion has a vector form, an unsigned 64-bit one's has none.
    for (int b = 0; b < kBlock; ++b) src[b] = (base + b) / ratio;
    const size_t k0 = static_cast<size_t>(static_cast<int64_t>(src[0]));
    const double k0d = static_cast<double>(k0);
    // A block spans kBlock / ratio inputs: far fewer than 2^31 for any 32-bit rate. Positions
    // past the last output of a short block are worked out too and never used.
    for (int b = 0; b < kBlock; ++b) {
      const double d = src[b] - k0d;
      rel[b] = static_cast<int32_t>(d);
      frac[b] = static_cast<float>(d - static_cast<double>(rel[b]));
    }
    // Positions grow with i, so only a block whose last k reaches the last sample needs the
    // limits, which also change the weight of an output whose k is held back.
    if (k0 + static_cast<size_t>(rel[m - 1]) >= last) {
      for (size_t b = 0; b < m; ++b) {
        const size_t k = std::min(k0 + static_cast<size_t>(rel[b]), last);
        const float w = static_cast<float>(src[b] - static_cast<double>(k));
        const size_t j = k < last ? k + 1 : last;
        out[i0 + b] = (1.0f - w) * sample(k) + w * sample(j);
      }
      continue;
    }
    for (size_t b = 0; b < m; ++b) {
      const size_t k = k0 + static_cast<size_t>(rel[b]);
      out[i0 + b] = (1.0f - frac[b]) * sample(k) + frac[b] * sample(k + 1);
    }
  }
}

// One frame as one sample: its channels added in order from zero, then divided by the channel
// count, as mix_frames does; a single channel is taken as it is, as downmix_to_mono does.
// kChannels 0 stands for any count, given at run time.
template <uint16_t kChannels>
float mix_frame(const float* p, uint16_t channels) {
  if constexpr (kChannels == 1) {
    return p[0];
  } else if constexpr (kChannels == 2) {
    return (0.0f + p[0] + p[1]) / 2.0f;
  } else {
    float sum = 0.0f;
    for (size_t ch = 0; ch < channels; ++ch) sum += p[ch];
    return sum / static_cast<float>(channels);
  }
}

// The interpolation of the frames of two runs of storage, a_frames whole frames at a and the
// rest at b. The outputs are split where their reads pass from the first run to the second so
// that all but the few reading both take each frame from one run without a test.
template <uint16_t kChannels>
void interpolate_runs(const float* a, size_t a_frames, const float* b, uint16_t channels, size_t frames, double ratio,
                      float* out, size_t n_out) {
  const size_t step = kChannels == 0 ? channels : kChannels;
  const size_t last = frames - 1;
  const size_t both = a_frames == 0 ? 0 : first_output_reading(a_frames - 1, ratio, last, n_out);
  const size_t second = first_output_reading(a_frames, ratio, last, n_out);
  auto in_a = [a, step, channels](size_t f) { return mix_frame<kChannels>(a + f * step, channels); };
  auto in_b = [b, a_frames, step, channels](size_t f) {
    return mix_frame<kChannels>(b + (f - a_frames) * step, channels);
  };
  interpolate(frames, ratio, in_a, out, 0, both);
  interpolate(frames, ratio, [&](size_t f) { return f < a_frames ? in_a(f) : in_b(f); }, out, both, second);
  interpolate(frames, ratio, in_b, out, second, n_out);
}
}  // namespace

std::vector<float> resample_linear(std::span<const float> mono, uint32_t rate) {
  if (rate == kTargetRate || mono.empty()) return {mono.begin(), mono.end()};
  const double ratio = static_cast<double>(kTargetRate) / rate;
  std::vector<float> out(resampled_length(mono.size(), ratio));
  const float* x = mono.data();
  interpolate(mono.size(), ratio, [x](size_t f) { return x[f]; }, out.data(), 0, out.size());
  return out;
}

std::vector<float> SampleRing::newest_mono_16k(size_t want, uint16_t channels, uint32_t rate, size_t& taken) const {
  const size_t n = std::min(want, len_);
  const size_t frames = channels <= 1 ? n : n / channels;
  const size_t start = n == 0 ? 0 : (head_ + (len_ - n)) % buf_.size();
  const size_t first = std::min(n, buf_.size() - start);
  // A frame split by the wrap of the storage is left to the plain steps; the trim rule drops
  // whole blocks of whole frames, so it takes a sink that delivers part frames to get there.
  if (rate == kTargetRate || frames == 0 || (channels > 1 && first % channels != 0))
    return resample_linear(newest_mono(want, channels, taken), rate);
  taken = n;
  const double ratio = static_cast<double>(kTargetRate) / rate;
  std::vector<float> out(resampled_length(frames, ratio));
  const float* a = buf_.data() + start;
  const float* b = buf_.data();
  if (channels <= 1) interpolate_runs<1>(a, first, b, 1, frames, ratio, out.data(), out.size());
  else if (channels == 2) interpolate_runs<2>(a, first / 2, b, 2, frames, ratio, out.data(), out.size());
  else interpolate_runs<0>(a, first / channels, b, channels, frames, ratio, out.data(), out.size());
  return out;
}

float normalize_peak(std::vector<float>& signal) {
  // Comparisons with NaN are false, so a NaN sample neither becomes the peak nor is clamped
  // away; both loops are kept free of branches for the vectoriser. The peak is kept as eight
  // running maxima, one per vector lane: NaN never enters one, so the largest of them is the
  // largest magnitude in any order of reading.
  constexpr size_t kLanes = 8;
  float lane[kLanes] = {};
  const size_t whole = signal.size() / kLanes * kLanes;
  for (size_t i = 0; i < whole; i += kLanes) {
    for (size_t l = 0; l < kLanes; ++l) {
      const float a = std::fabs(signal[i + l]);
      lane[l] = a > lane[l] ? a : lane[l];
    }
  }
  float peak = 0.0f;
  for (size_t i = whole; i < signal.size(); ++i) {
    const float a = std::fabs(signal[i]);
    peak = a > peak ? a : peak;
  }
  for (float a : lane) peak = a > peak ? a : peak;
  if (peak < kSilenceThreshold) return 0.0f;
  const float g = kTargetPeak / peak;
  for (float& y : signal) {
    const float v = y * g;
    y = v < -1.0f ? -1.0f : (v > 1.0f ? 1.0f : v);
  }
  return 20.0f * std::log10(g);
}

std::vector<float> speech_clip(std::vector<float> interleaved, uint32_t rate, uint16_t channels, float& gain_db) {
  if (channels > 1) {
    const size_t frames = interleaved.size() / channels;
    mix_frames(interleaved.data(), frames, channels, interleaved.data());
    interleaved.resize(frames);
  }
  return speech_clip_of_mono(std::move(interleaved), rate, gain_db);
}

std::vector<float> speech_clip_of_mono(std::vector<float> mono, uint32_t rate, float& gain_db) {
  std::vector<float> clip = rate == kTargetRate ? std::move(mono) : resample_linear(mono, rate);
  gain_db = normalize_peak(clip);
  return clip;
}

int16_t to_i16_sample(float y) {
  // Within [-1, 1] the product stays within [-32767, 32767], so no second limit is needed.
  // The limits pass NaN through, and converting NaN to an integer is undefined: it becomes 0
  // first. Written as selects the compiler turns into vector max and min (std::clamp's
  // references leave branches), so the clip's loop over it is vectorised.
  const float lo = y < -1.0f ? -1.0f : y;
  float s = (lo > 1.0f ? 1.0f : lo) * 32767.0f;
  s = y == y ? s : 0.0f;
  return static_cast<int16_t>(s);
}

namespace {
void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_u16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
}  // namespace

std::string wav_file_bytes(std::span<const float> samples) {
  const uint32_t data = static_cast<uint32_t>(samples.size() * 2);
  std::string out;
  out.reserve(44 + data);
  out += "RIFF";
  put_u32(out, 36 + data);
  out += "WAVEfmt ";
  put_u32(out, 16);
  put_u16(out, 1);
  put_u16(out, 1);
  put_u32(out, kTargetRate);
  put_u32(out, kTargetRate * 2);
  put_u16(out, 2);
  put_u16(out, 16);
  out += "data";
  put_u32(out, data);
  out.resize(44 + static_cast<size_t>(data));
  char* p = out.data() + 44;
  for (float y : samples) {
    const auto s = static_cast<uint16_t>(to_i16_sample(y));
    *p++ = static_cast<char>(s & 0xff);
    *p++ = static_cast<char>(s >> 8);
  }
  return out;
}

std::string signed_one_decimal(float v) {
  char buf[32];
  double r = std::round(static_cast<double>(v) * 10.0) / 10.0;
  if (r == 0.0) r = 0.0;  // -0.0 reads "+0.0"
  std::snprintf(buf, sizeof buf, r >= 0 ? "+%.1f" : "%.1f", r);
  return buf;
}

}  // namespace qrv::audio
