/*
 * Works out how many seconds of a fragmented MP4 are playable while the file may still be growing.
 * A call to length() walks the top-level boxes from where the previous call stopped, taking the
 * time scale from moov and a span of decode times from moof. A span counts only once the mdat
 * after it is wholly in the file. The result is the last counted end minus the first counted
 * start, divided by the time scale. The kept position and totals belong to one device and inode.
 */
#include "screen_record/mp4_boxes.hpp"

#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fd.hpp"

namespace qrv::screen_record {
namespace {

uint32_t be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
uint64_t be64(const unsigned char* p) { return (uint64_t{be32(p)} << 32) | be32(p + 4); }

// Calls f(type, payload) for each whole box in `body`.
template <class F>
void for_each_box(std::string_view body, F f) {
  size_t at = 0;
  while (at + 8 <= body.size()) {
    const auto* h = reinterpret_cast<const unsigned char*>(body.data() + at);
    uint64_t size = be32(h);
    size_t header = 8;
    if (size == 1) {
      if (at + 16 > body.size()) return;
      size = be64(h + 8);
      header = 16;
    } else if (size == 0) {
      size = body.size() - at;
    }
    // Comparing with the bytes left, not adding to `at`, keeps a huge 64-bit size from
    // overflowing; the lower bound guarantees the walk moves forward.
    if (size < header || size > body.size() - at) return;
    f(body.substr(at + 4, 4), body.substr(at + header, size - header));
    at += size;
  }
}

// A big-endian cursor. A read past the end gives 0 and clears `ok` for good, so callers can read
// several fields and check once.
struct Reader {
  std::string_view b;
  size_t at = 0;
  bool ok = true;
  uint32_t u32() {
    if (at + 4 > b.size()) return ok = false, 0;
    at += 4;
    return be32(reinterpret_cast<const unsigned char*>(b.data() + at - 4));
  }
  uint64_t u64() {
    if (at + 8 > b.size()) return ok = false, 0;
    at += 8;
    return be64(reinterpret_cast<const unsigned char*>(b.data() + at - 8));
  }
  void skip(size_t n) { at + n > b.size() ? (void)(ok = false) : (void)(at += n); }
};

// The track's time scale (mdhd) and the default sample duration (trex) of a moov.
void read_moov(std::string_view moov, uint32_t& timescale, uint32_t& default_duration) {
  for_each_box(moov, [&](std::string_view type, std::string_view body) {
    if (type == "trak" || type == "mdia") {
      read_moov(body, timescale, default_duration);
    } else if (type == "mdhd") {
      Reader r{body};
      const uint32_t vf = r.u32();
      // Two times precede the scale: 8 bytes each in version 1, 4 each in version 0. The first
      // non-zero scale is kept.
      r.skip((vf >> 24) == 1 ? 16 : 8);
      if (const uint32_t ts = r.u32(); r.ok && timescale == 0) timescale = ts;
    } else if (type == "mvex") {
      for_each_box(body, [&](std::string_view t, std::string_view trex) {
        if (t != "trex") return;
        Reader r{trex};
        r.skip(12);
        if (const uint32_t d = r.u32(); r.ok) default_duration = d;
      });
    }
  });
}

// The decode times a moof's first track fragment covers.
std::optional<FragmentSpan> read_moof(std::string_view moof, uint32_t trex_duration) {
  std::optional<FragmentSpan> out;
  for_each_box(moof, [&](std::string_view type, std::string_view traf) {
    if (type != "traf" || out) return;
    uint32_t duration = trex_duration;
    std::optional<uint64_t> base;
    uint64_t total = 0;
    bool ok = true;
    for_each_box(traf, [&](std::string_view t, std::string_view body) {
      Reader r{body};
      const uint32_t vf = r.u32();
      const uint32_t flags = vf & 0xffffff;
      if (t == "tfhd") {
        r.skip(4);
        if (flags & 0x01) r.skip(8);
        // Optional fields lie in flag order, so those before the default duration must be stepped
        // over first.
        if (flags & 0x02) r.skip(4);
        if (flags & 0x08) duration = r.u32();
      } else if (t == "tfdt") {
        base = (vf >> 24) == 1 ? r.u64() : r.u32();
      } else if (t == "trun") {
        const uint32_t count = r.u32();
        if (flags & 0x01) r.skip(4);
        if (flags & 0x04) r.skip(4);
        for (uint32_t i = 0; i < count && r.ok; i++) {
          total += (flags & 0x100) ? r.u32() : duration;
          // Steps over the sample's size, flags and composition offset, whichever are present:
          // flags 0xb00 means a duration is read, then 8 bytes skipped.
          r.skip(4 * (((flags >> 9) & 1) + ((flags >> 10) & 1) + ((flags >> 11) & 1)));
        }
      }
      ok = ok && r.ok;
    });
    // Without a tfdt there is no span. Base 90000 with 30 samples of 3000 gives 90000 to 180000.
    if (ok && base) out = FragmentSpan{*base, *base + total};
  });
  return out;
}

}  // namespace

void GrowingMp4::reset(dev_t dev, ino_t ino) {
  *this = GrowingMp4{};
  dev_ = dev;
  ino_ = ino;
  started_ = true;
}

std::optional<double> GrowingMp4::length(const std::string& path) {
  platform::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::nullopt;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // Another inode means the file was replaced, and a size below the kept position means it was cut
  // short; either way the old totals no longer apply.
  if (!started_ || st.st_dev != dev_ || st.st_ino != ino_ || size < next_) reset(st.st_dev, st.st_ino);
  auto read_at = [&](uint64_t off, void* buf, size_t n) {
    return ::pread(fd.get(), buf, n, static_cast<off_t>(off)) == static_cast<ssize_t>(n);
  };
  // `at` refers to next_ itself, so a break leaves the unfinished box to be tried again on the
  // next call.
  for (uint64_t& at = next_; at + 8 <= size;) {
    unsigned char h[16];
    if (!read_at(at, h, 8)) break;
    uint64_t box = be32(h);
    uint64_t header = 8;
    const std::string_view type(reinterpret_cast<const char*>(h + 4), 4);
    if (box == 1) {
      if (!read_at(at + 8, h + 8, 8)) break;
      box = be64(h + 8);
      header = 16;
    } else if (box == 0) {
      box = size - at;
    }
    if (box < header || box > size - at) break;  // still being written
    if (type == "moov" || type == "moof") {
      if (box > (1u << 22)) break;
      std::string body(static_cast<size_t>(box - header), '\0');
      if (!read_at(at + header, body.data(), body.size())) break;
      if (type == "moov") {
        read_moov(body, timescale_, trex_duration_);
      } else {
        pending_ = read_moof(body, trex_duration_);
      }
    } else if (type == "mdat" && pending_) {
      if (!first_) first_ = pending_->start;
      end_ = pending_->end;
      pending_.reset();
    }
    at += box;
  }
  if (!first_ || timescale_ == 0 || end_ < *first_) return std::nullopt;
  // With a scale of 90000, a start of 90000 and an end of 270000 give 2.0 seconds.
  return static_cast<double>(end_ - *first_) / timescale_;
}

std::optional<double> fragmented_length(const std::string& path) { return GrowingMp4{}.length(path); }

}  // namespace qrv::screen_record
