#pragma once
// Pixel work of window capture: cropping, the exact and perceptual hashes, PNG encoding.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/result.hpp"

namespace qrv::screen {

// SipHash with `c` compression and `d` finalisation rounds over `message`, 128-bit key k0, k1.
uint64_t siphash(int c, int d, uint64_t k0, uint64_t k1, std::span<const uint8_t> message);

// The exact hash of a picture: SipHash-1-3 with key 0 over its length in bytes as a 64-bit
// little-endian number followed by its bytes.
uint64_t exact_hash(std::span<const uint8_t> rgba);

// The 64-bit horizontal gradient hash: Rec. 709 grayscale, Lanczos-3 resize to 9 x 8, a bit per
// neighbour pair that rises left to right, 8 bits to a byte.
using PerceptualHash = std::array<uint8_t, 8>;
PerceptualHash perceptual_hash(const uint8_t* rgba, uint32_t width, uint32_t height);
int hash_distance(const PerceptualHash& a, const PerceptualHash& b);

// The w x h pixels at (x, y) of a BGRA image `width` pixels wide, as RGBA without padding.
std::vector<uint8_t> crop_to_rgba(const uint8_t* bgra, uint32_t width, uint32_t x, uint32_t y, uint32_t w,
                                  uint32_t h);
// The same into `out`, whose storage is reused from frame to frame.
void crop_to_rgba(const uint8_t* bgra, uint32_t width, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                  std::vector<uint8_t>& out);

// An RGBA (8 bits a channel, not interlaced) PNG file in memory. `dots_per_inch`, when set, is
// written as the file's pixel density.
Result<std::vector<uint8_t>> encode_png_rgba(const uint8_t* rgba, uint32_t width, uint32_t height,
                                             double dots_per_inch = 0);

}  // namespace qrv::screen
