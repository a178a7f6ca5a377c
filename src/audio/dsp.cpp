#include "audio/dsp.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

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

void SampleRing::grow(size_t need) {
  std::vector<float> kept = newest(len_);
  kept.resize(std::max(need, buf_.size()));
  buf_ = std::move(kept);
  head_ = 0;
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

std::vector<float> resample_linear(std::span<const float> mono, uint32_t rate) {
  if (rate == kTargetRate || mono.empty()) return {mono.begin(), mono.end()};
  const double ratio = static_cast<double>(kTargetRate) / rate;
  const double want = static_cast<double>(mono.size()) * ratio;
  const size_t n_out = want >= static_cast<double>(std::numeric_limits<size_t>::max())
                           ? std::numeric_limits<size_t>::max()
                           : static_cast<size_t>(want);
  const size_t last = mono.size() - 1;
  std::vector<float> out;
  out.reserve(n_out);
  for (size_t i = 0; i < n_out; ++i) {
    double src = static_cast<double>(i) / ratio;
    size_t k = std::min(static_cast<size_t>(src), last);
    float frac = static_cast<float>(src - static_cast<double>(k));
    size_t j = std::min(k + 1, last);
    out.push_back((1.0f - frac) * mono[k] + frac * mono[j]);
  }
  return out;
}

float normalize_peak(std::vector<float>& signal) {
  // Comparisons with NaN are false, so a NaN sample neither becomes the peak nor is clamped
  // away; both loops are kept free of branches for the vectoriser.
  float peak = 0.0f;
  for (float y : signal) {
    const float a = std::fabs(y);
    peak = a > peak ? a : peak;
  }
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
  // std::clamp passes NaN through, and converting NaN to an integer is undefined: it becomes 0
  // first. Written without branches so the clip's loop over it can be vectorised.
  float s = std::clamp(y, -1.0f, 1.0f) * 32767.0f;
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
