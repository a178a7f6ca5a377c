/*
 * Converts between UTF-8 and UTF-16 and counts characters, replacing malformed input with U+FFFD
 * instead of reporting an error. Reading UTF-8 goes through for_each_scalar, which decodes and
 * validates, so counting and conversion agree on what one character is. Writing UTF-8 goes through
 * append_utf8, which trusts its caller to pass a valid scalar value.
 */
#pragma once
// UTF-8 and UTF-16 conversions the capture room needs (private to the room).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qrv::capture {

// Calls fn for each Unicode scalar value; an invalid byte counts as one U+FFFD.
template <class Fn>
void for_each_scalar(std::string_view s, Fn&& fn) {
  size_t i = 0;
  while (i < s.size()) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    // The lead byte gives the length; 0 marks a byte that cannot start a sequence.
    size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    char32_t v = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    bool ok = n != 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) {
      if ((b(i + k) & 0xC0) != 0x80) ok = false;
      else v = (v << 6) | (b(i + k) & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past U+10FFFF: C0 80 would decode to 0 in two
    // bytes, so it is invalid.
    if (ok && ((n == 2 && v < 0x80) || (n == 3 && v < 0x800) || (n == 4 && v < 0x10000) ||
               v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)))
      ok = false;
    if (!ok) {
      fn(char32_t(0xFFFD));
      // Skips one byte, not the claimed length, so E3 81 41 gives two U+FFFD and then "A".
      ++i;
    } else {
      fn(v);
      i += n;
    }
  }
}

inline size_t scalar_count(std::string_view s) {
  size_t n = 0;
  for_each_scalar(s, [&](char32_t) { ++n; });
  return n;
}

// U+3042 becomes E3 81 82.
inline void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

inline std::u16string utf8_to_utf16(std::string_view s) {
  std::u16string out;
  for_each_scalar(s, [&](char32_t c) {
    if (c < 0x10000) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      // U+1F600 leaves 0xF600, which splits into D83D and DE00.
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    }
  });
  return out;
}

// Unpaired surrogates become U+FFFD.
inline std::string utf16_to_utf8_lossy(std::u16string_view s) {
  std::string out;
  // Enough for any input: a single unit needs at most three bytes, and a pair needs four for two
  // units.
  out.reserve(s.size() * 3);
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t u = s[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (s[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

}  // namespace qrv::capture
