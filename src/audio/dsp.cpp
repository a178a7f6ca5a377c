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

std::vector<float> downmix_to_mono(std::span<const float> interleaved, uint16_t channels) {
  if (channels <= 1) return {interleaved.begin(), interleaved.end()};
  size_t frames = interleaved.size() / channels;
  std::vector<float> mono(frames);
  const float c = static_cast<float>(channels);
  for (size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    for (size_t ch = 0; ch < channels; ++ch) sum += interleaved[f * channels + ch];
    mono[f] = sum / c;
  }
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
  float peak = 0.0f;
  for (float y : signal)
    if (!std::isnan(y)) peak = std::max(peak, std::fabs(y));
  if (peak < kSilenceThreshold) return 0.0f;
  const float g = kTargetPeak / peak;
  for (float& y : signal) y = std::clamp(y * g, -1.0f, 1.0f);
  return 20.0f * std::log10(g);
}

std::vector<float> speech_clip(std::span<const float> interleaved, uint32_t rate, uint16_t channels,
                               float& gain_db) {
  std::vector<float> clip = resample_linear(downmix_to_mono(interleaved, channels), rate);
  gain_db = normalize_peak(clip);
  return clip;
}

int16_t to_i16_sample(float y) {
  // std::clamp passes NaN through, and converting NaN to an integer is undefined.
  if (std::isnan(y)) return 0;
  float s = std::clamp(y, -1.0f, 1.0f) * 32767.0f;
  return static_cast<int16_t>(std::clamp(s, -32768.0f, 32767.0f));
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
  for (float y : samples) put_u16(out, static_cast<uint16_t>(to_i16_sample(y)));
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
