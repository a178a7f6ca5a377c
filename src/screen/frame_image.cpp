/*
 * Turns captured frames into hashes, cropped RGBA pixels and PNG bytes. Both SipHash entry points
 * run through one routine, which can absorb an eight-byte prefix ahead of the message. The
 * perceptual hash shrinks the picture in two passes, vertical then horizontal, using a weight
 * table for each, and then compares neighbouring samples. Cropping swaps the channel order as it
 * copies. The PNG encoder gives libpng callbacks that gather output and errors in a struct local
 * to the call.
 */
#include "screen/frame_image.hpp"

#include <png.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <string>

namespace qrv::screen {

namespace {

// The count must lie between 1 and 63, because shifting a 64-bit value by 64 is undefined; the
// rounds use 13 to 32.
uint64_t rotl(uint64_t v, int b) { return (v << b) | (v >> (64 - b)); }

// Running SipHash state: block absorbs one message word at a time, and finish absorbs the closing
// word, so it must be called once and last.
struct Sip {
  uint64_t v0, v1, v2, v3;
  int c;
  Sip(uint64_t k0, uint64_t k1, int rounds)
      : v0(k0 ^ 0x736f6d6570736575ULL),
        v1(k1 ^ 0x646f72616e646f6dULL),
        v2(k0 ^ 0x6c7967656e657261ULL),
        v3(k1 ^ 0x7465646279746573ULL),
        c(rounds) {}
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
  void block(uint64_t m) {
    v3 ^= m;
    for (int i = 0; i < c; ++i) round();
    v0 ^= m;
  }
  uint64_t finish(uint64_t last, int d) {
    block(last);
    v2 ^= 0xff;
    for (int i = 0; i < d; ++i) round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

uint64_t load_le(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

uint64_t sip_with_prefix(int c, int d, uint64_t k0, uint64_t k1, const uint64_t* prefix,
                         std::span<const uint8_t> m) {
  Sip s(k0, k1, c);
  uint64_t total = m.size();
  if (prefix) {
    s.block(*prefix);
    // The prefix counts towards the length in the closing word, as if it were the first eight
    // bytes of the message.
    total += 8;
  }
  size_t whole = m.size() / 8 * 8;
  for (size_t i = 0; i < whole; i += 8) {
    uint64_t word;
    std::memcpy(&word, m.data() + i, 8);
    if constexpr (std::endian::native == std::endian::big) word = load_le(m.data() + i, 8);
    s.block(word);
  }
  // The zero to seven leftover bytes sit low and the total length modulo 256 fills the top byte.
  // With a prefix and 13 message bytes, total is 21, one whole word was absorbed by the loop and
  // five bytes remain.
  uint64_t last = (total & 0xff) << 56 | load_le(m.data() + whole, m.size() - whole);
  return s.finish(last, d);
}

float lanczos3(float x) {
  x = std::fabs(x);
  // At the centre the formula below would be 0/0, so its limit is returned instead.
  if (x < 1e-7f) return 1.0f;
  if (x >= 3.0f) return 0.0f;
  const float pi_x = static_cast<float>(M_PI) * x;
  return 3.0f * std::sin(pi_x) * std::sin(pi_x / 3.0f) / (pi_x * pi_x);
}

// The taps of one output sample: the first input index and the normalised weights.
struct Taps {
  size_t first = 0;
  std::vector<float> weights;
};

// When shrinking, the kernel is widened by the ratio so that every input sample contributes; when
// enlarging it keeps its natural width. For 72 inputs and 9 outputs the ratio is 8 and the support
// 24, so output 0 is centred at 4 and takes inputs 0 to 28.
std::vector<Taps> resample_taps(uint32_t in, uint32_t out) {
  std::vector<Taps> taps(out);
  const float ratio = static_cast<float>(in) / static_cast<float>(out);
  const float scale = std::max(ratio, 1.0f);
  const float support = 3.0f * scale;
  for (uint32_t o = 0; o < out; ++o) {
    const float centre = (static_cast<float>(o) + 0.5f) * ratio;
    const long left = std::max(0L, static_cast<long>(std::floor(centre - support)));
    const long right = std::min(static_cast<long>(in), static_cast<long>(std::ceil(centre + support)) + 1);
    Taps& t = taps[o];
    t.first = static_cast<size_t>(left);
    float sum = 0;
    for (long i = left; i < right; ++i) {
      float w = lanczos3((static_cast<float>(i) + 0.5f - centre) / scale);
      t.weights.push_back(w);
      sum += w;
    }
    // Dividing by the sum keeps a flat area at its own brightness, even at the borders where the
    // kernel is cut off. The sum is zero when there is no input.
    if (sum != 0)
      for (float& w : t.weights) w /= sum;
  }
  return taps;
}

// Lanczos weights can be negative, so a sum may overshoot the byte range, and converting such a
// float directly would be undefined.
uint8_t to_u8(float v) {
  v = std::round(v);
  return static_cast<uint8_t>(std::clamp(v, 0.0f, 255.0f));
}

}  // namespace

uint64_t siphash(int c, int d, uint64_t k0, uint64_t k1, std::span<const uint8_t> message) {
  return sip_with_prefix(c, d, k0, k1, nullptr, message);
}

uint64_t exact_hash(std::span<const uint8_t> rgba) {
  uint64_t length = rgba.size();
  if constexpr (std::endian::native == std::endian::big) length = __builtin_bswap64(length);
  return sip_with_prefix(1, 3, 0, 0, &length, rgba);
}

// A zero width or height leaves every sample at 0 and gives an all-zero hash.
PerceptualHash perceptual_hash(const uint8_t* rgba, uint32_t width, uint32_t height) {
  constexpr uint32_t kW = 9, kH = 8;
  // Rows first, so the wide pass runs over only eight rows; each input row is turned to gray
  // once and folded into the rows that need it.
  const auto vtaps = resample_taps(height, kH);
  std::vector<float> rows(static_cast<size_t>(kH) * width, 0.0f);
  std::vector<float> gray(width);
  for (uint32_t y = 0; y < height; ++y) {
    bool used = false;
    for (uint32_t o = 0; o < kH && !used; ++o)
      used = y >= vtaps[o].first && y < vtaps[o].first + vtaps[o].weights.size();
    if (!used) continue;
    const uint8_t* p = rgba + static_cast<size_t>(y) * width * 4;
    for (uint32_t x = 0; x < width; ++x, p += 4)
      gray[x] = static_cast<float>((2126u * p[0] + 7152u * p[1] + 722u * p[2]) / 10000u);
    for (uint32_t o = 0; o < kH; ++o) {
      const Taps& t = vtaps[o];
      if (y < t.first || y >= t.first + t.weights.size()) continue;
      const float w = t.weights[y - t.first];
      float* row = rows.data() + static_cast<size_t>(o) * width;
      for (uint32_t x = 0; x < width; ++x) row[x] += w * gray[x];
    }
  }
  // The intermediate image is kept as 8-bit samples, as a resize of an 8-bit image does.
  for (float& v : rows) v = to_u8(v);
  const auto htaps = resample_taps(width, kW);
  uint8_t small[kH][kW];
  for (uint32_t o = 0; o < kH; ++o) {
    const float* row = rows.data() + static_cast<size_t>(o) * width;
    for (uint32_t c = 0; c < kW; ++c) {
      float acc = 0;
      const Taps& t = htaps[c];
      for (size_t i = 0; i < t.weights.size(); ++i) acc += t.weights[i] * row[t.first + i];
      small[o][c] = to_u8(acc);
    }
  }
  PerceptualHash out{};
  for (uint32_t r = 0; r < kH; ++r) {
    uint8_t byte = 0;
    // Nine columns give eight pairs, the leftmost in the lowest bit, and equal neighbours leave
    // their bit clear. Samples 10 20 20 5 6 6 6 6 6 set bits 0 and 3, so the byte is 9.
    for (uint32_t c = 0; c < 8; ++c)
      if (small[r][c] < small[r][c + 1]) byte |= static_cast<uint8_t>(1u << c);
    out[r] = byte;
  }
  return out;
}

// Counts differing bits, from 0 for equal hashes to 64.
int hash_distance(const PerceptualHash& a, const PerceptualHash& b) {
  int d = 0;
  for (size_t i = 0; i < a.size(); ++i) d += std::popcount(static_cast<unsigned>(a[i] ^ b[i]));
  return d;
}

// The rectangle must lie inside the image, whose rows must follow each other without padding;
// neither is checked here.
void crop_to_rgba(const uint8_t* bgra, uint32_t width, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                  std::vector<uint8_t>& out) {
  out.resize(static_cast<size_t>(w) * h * 4);
  uint8_t* dst = out.data();
  for (uint32_t row = 0; row < h; ++row, dst += static_cast<size_t>(w) * 4) {
    const uint8_t* src = bgra + (static_cast<size_t>(y + row) * width + x) * 4;
    // A pixel at a time as one little-endian word, so the loop runs several pixels a step.
    for (uint32_t i = 0; i < w; ++i) {
      uint32_t v;
      std::memcpy(&v, src + static_cast<size_t>(i) * 4, 4);
      // Green and alpha stay in place while blue and red trade ends: bytes 1 2 3 4 load as
      // 0x04030201 and become 0x04010203, stored as 3 2 1 4.
      v = (v & 0xff00ff00u) | ((v & 0xffu) << 16) | ((v >> 16) & 0xffu);
      std::memcpy(dst + static_cast<size_t>(i) * 4, &v, 4);
    }
  }
}

std::vector<uint8_t> crop_to_rgba(const uint8_t* bgra, uint32_t width, uint32_t x, uint32_t y, uint32_t w,
                                  uint32_t h) {
  std::vector<uint8_t> out;
  crop_to_rgba(bgra, width, x, y, w, h, out);
  return out;
}

namespace {

struct PngWrite {
  std::vector<uint8_t> bytes;
  std::string error;
};

void png_append(png_structp png, png_bytep data, png_size_t length) {
  auto* w = static_cast<PngWrite*>(png_get_io_ptr(png));
  w->bytes.insert(w->bytes.end(), data, data + length);
}
// A null flush callback would make libpng install its stdio one, which expects a FILE pointer.
void png_flush_none(png_structp) {}
// libpng requires that an error handler never returns, so this keeps the message and jumps back to
// the setjmp in encode_png_rgba.
[[noreturn]] void png_fail(png_structp png, png_const_charp message) {
  auto* w = static_cast<PngWrite*>(png_get_error_ptr(png));
  w->error = message ? message : "PNG encoding failed";
  png_longjmp(png, 1);
}
void png_warn(png_structp, png_const_charp) {}

}  // namespace

Result<std::vector<uint8_t>> encode_png_rgba(const uint8_t* rgba, uint32_t width, uint32_t height,
                                             double dots_per_inch) {
  if (width == 0 || height == 0) return fail("an image without pixels cannot be encoded");
  PngWrite out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &out, png_fail, png_warn);
  if (!png) return fail("PNG encoder unavailable");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return fail("PNG encoder unavailable");
  }
  // Nothing with a destructor lives between setjmp and the encoder's end.
  std::vector<png_bytep> rows(height);
  for (uint32_t y = 0; y < height; ++y)
    rows[y] = const_cast<png_bytep>(rgba + static_cast<size_t>(y) * width * 4);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return fail(out.error.empty() ? std::string("PNG encoding failed") : out.error);
  }
  png_set_write_fn(png, &out, png_append, png_flush_none);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (dots_per_inch > 0) {
    // PNG density is stored per metre, so 96 dots per inch becomes 96 / 0.0254, rounded to 3780.
    auto per_metre = static_cast<png_uint_32>(std::lround(dots_per_inch / 0.0254));
    png_set_pHYs(png, info, per_metre, per_metre, PNG_RESOLUTION_METER);
  }
  png_set_compression_level(png, 1);  // frames are written often and read once
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  // A member is not moved implicitly on return, so without std::move the whole file would be
  // copied.
  return std::move(out.bytes);
}

}  // namespace qrv::screen
