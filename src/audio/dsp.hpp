#pragma once
// The loopback's sample arithmetic, free of locks, devices and files: the sample conversions,
// the ring's trim rule and the steps that turn the ring's newest seconds into a speech clip.
// Thread rule: all of it is pure and may run on any thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qrv::audio {

inline constexpr uint32_t kTargetRate = 16000;
inline constexpr float kSilenceThreshold = 0.01f;
// The float nearest 10^(-1/20): -1 dBFS.
inline constexpr float kTargetPeak = 0.8912509f;
inline constexpr std::chrono::nanoseconds kSlowCallback{5'000'000};

inline float i16_sample_to_f32(int16_t x) { return static_cast<float>(x) / 32767.0f; }
inline float u16_sample_to_f32(uint16_t x) { return (static_cast<float>(x) - 32767.5f) / 32767.5f; }

// How many of the oldest samples to drop before appending n to a ring of len samples so that it
// holds at most `limit` afterwards; a block longer than the limit drops everything and is kept
// whole.
inline size_t trim_count(size_t len, size_t n, size_t limit) {
  if (len + n <= limit) return 0;
  size_t excess = len + n - limit;
  return excess < len ? excess : len;
}

// Exactly 5 ms is not slow.
inline bool is_slow_callback(std::chrono::nanoseconds took) { return took > kSlowCallback; }

// Floats in pages of their own, straight from the kernel and given back to it when dropped.
// A ring is some 23 MB and every capture start makes one: from the allocator, each freed ring
// stayed with it (its mapping threshold rises to the size of the last block it gave back, so
// the next ring came out of a heap, and each capture thread's heap kept its own), and resident
// memory grew by a ring with every start and stop. Pages are zero until written.
class MappedFloats {
 public:
  MappedFloats() = default;
  explicit MappedFloats(size_t n);
  MappedFloats(MappedFloats&& o) noexcept : data_(o.data_), size_(o.size_) { o.data_ = nullptr, o.size_ = 0; }
  MappedFloats& operator=(MappedFloats&& o) noexcept;
  MappedFloats(const MappedFloats&) = delete;
  MappedFloats& operator=(const MappedFloats&) = delete;
  ~MappedFloats();
  size_t size() const { return size_; }
  float* data() { return data_; }
  const float* data() const { return data_; }
  float* begin() { return data_; }
  const float* begin() const { return data_; }
  float& operator[](size_t i) { return data_[i]; }
  const float& operator[](size_t i) const { return data_[i]; }
  bool empty() const { return size_ == 0; }

 private:
  float* data_ = nullptr;
  size_t size_ = 0;
};

// A fixed-capacity circular queue of interleaved samples, oldest first. Appending within the
// capacity never allocates; only a block longer than the whole capacity grows it.
class SampleRing {
 public:
  explicit SampleRing(size_t capacity) : buf_(capacity) {}
  size_t size() const { return len_; }
  size_t capacity() const { return buf_.size(); }
  // Trims by the rule above, then appends the block converted by `conv`.
  template <class T, class Conv>
  void push(std::span<const T> block, size_t limit, Conv conv) {
    append(block.size(), limit, [&](size_t i) { return conv(block[i]); });
  }
  // n samples of silence, trimmed by the same rule.
  void push_silence(size_t n, size_t limit) {
    append(n, limit, [](size_t) { return 0.0f; });
  }
  // The newest min(size, want) samples, oldest first.
  std::vector<float> newest(size_t want) const;
  // The same samples mixed to one channel as downmix_to_mono does, in one pass over the ring:
  // half the memory a copy would take, and no second pass over it. `taken` gets min(size, want).
  std::vector<float> newest_mono(size_t want, uint16_t channels, size_t& taken) const;
  // The same mix resampled to 16 kHz, exactly as resample_linear(newest_mono(...)) gives it, in
  // one pass over the window: frames are mixed as the interpolation reads them, and the mono
  // signal between the two steps (three times the clip's size at 48 kHz) is never written.
  std::vector<float> newest_mono_16k(size_t want, uint16_t channels, uint32_t rate, size_t& taken) const;

 private:
  template <class Sample>
  void append(size_t n, size_t limit, Sample sample) {
    size_t drop = trim_count(len_, n, limit);
    head_ = buf_.empty() ? 0 : (head_ + drop) % buf_.size();
    len_ -= drop;
    if (len_ + n > buf_.size()) grow(len_ + n);
    if (n == 0) return;
    size_t pos = (head_ + len_) % buf_.size();
    for (size_t i = 0; i < n; ++i) {
      buf_[pos] = sample(i);
      if (++pos == buf_.size()) pos = 0;
    }
    len_ += n;
  }
  void grow(size_t need);
  MappedFloats buf_;
  size_t head_ = 0;
  size_t len_ = 0;
};

// One read of the record stream into the ring: `data` holds `bytes` of native-endian signed
// 16-bit or 32-bit float samples, or is null for a hole of that many bytes (where the sound
// server has nothing for a stretch of the record). A hole is kept as that much silence: left
// out, it would move every sample before it one hole's length nearer the ring's end, and the
// slice is placed on the wall clock by that end.
enum class SampleType { i16, f32 };
void push_record_block(SampleRing& ring, const void* data, size_t bytes, SampleType type, size_t limit);

// Whole frames only: a trailing partial frame is dropped.
std::vector<float> downmix_to_mono(std::span<const float> interleaved, uint16_t channels);
// Linear interpolation from `rate` to 16 kHz; never reads past the last input sample.
std::vector<float> resample_linear(std::span<const float> mono, uint32_t rate);
// Scales to a peak of -1 dBFS unless the clip is below the silence threshold; returns the gain
// in dB (0 when left unchanged). Not-a-number samples are passed over when finding the peak.
float normalize_peak(std::vector<float>& signal);
// The whole clip: mono mix, 16 kHz, peak normalisation; the gain in dB goes to `gain_db`. The
// window's buffer is taken over and reused for the mix.
std::vector<float> speech_clip(std::vector<float> interleaved, uint32_t rate, uint16_t channels, float& gain_db);
// The same from a signal already mixed to one channel.
std::vector<float> speech_clip_of_mono(std::vector<float> mono, uint32_t rate, float& gain_db);
// Clamped and truncated toward zero; not-a-number gives 0.
int16_t to_i16_sample(float y);

// A complete 16-bit mono 16 kHz RIFF WAVE file of the samples.
std::string wav_file_bytes(std::span<const float> samples);

// The gain as the slice's log line gives it: one decimal with an explicit sign ("+0.0").
std::string signed_one_decimal(float v);

}  // namespace qrv::audio
