#include "common/strings.hpp"

#include <cstring>
#include <cstdint>

namespace qrv {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when it is invalid. For an
// invalid sequence `*bad` gets the length of its maximal subpart: the lead byte and the
// continuation bytes that could still have begun a valid sequence (at least 1). Replacing each
// such subpart by one U+FFFD is the rule browsers and most decoders follow, so a truncated
// character ("E6 97") gives one replacement, not one per byte.
size_t utf8_seq(std::string_view s, size_t i, uint32_t* cp, size_t* bad = nullptr) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (bad) *bad = 1;
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  size_t n;
  uint32_t v;
  // The allowed range of the second byte excludes overlong forms, surrogates and code points
  // above U+10FFFF; later bytes are plain continuation bytes.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    v = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    v = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k < n; ++k) {
    if (i + k >= s.size()) return 0;
    unsigned char d = b(i + k);
    if (k == 1 ? (d < lo || d > hi) : (d & 0xC0) != 0x80) return 0;
    v = (v << 6) | (d & 0x3F);
    if (bad) *bad = k + 1;
  }
  *cp = v;
  return n;
}

bool is_white_space(uint32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

std::string_view trim_unicode_ws(std::string_view s) {
  // Leading: walk forward code point by code point.
  size_t start = 0;
  while (start < s.size()) {
    uint32_t cp = 0;
    size_t n = utf8_seq(s, start, &cp);
    if (n == 0 || !is_white_space(cp)) break;
    start += n;
  }
  // Trailing: find the start of the last code point repeatedly.
  size_t end = s.size();
  while (end > start) {
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    uint32_t cp = 0;
    size_t n = utf8_seq(s, k, &cp);
    if (n == 0 || k + n != end || !is_white_space(cp)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

bool is_unicode_ws(char32_t cp) { return is_white_space(cp); }

size_t utf8_next(std::string_view s, size_t i, char32_t* cp) {
  uint32_t v = 0;
  size_t bad = 1;
  size_t n = utf8_seq(s, i, &v, &bad);
  if (n == 0) {
    *cp = 0xFFFD;
    return bad;
  }
  *cp = v;
  return n;
}

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t n = utf8_seq(s, i, &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s, bool lossy) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  if (!lossy) return out;
  return to_valid_utf8(out);
}

std::string to_valid_utf8(std::string_view in) {
  if (is_valid_utf8(in)) return std::string(in);
  std::string fixed;
  fixed.reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    uint32_t cp;
    size_t bad = 1;
    size_t n = utf8_seq(in, i, &cp, &bad);
    if (n == 0) {
      fixed += "\xEF\xBF\xBD";
      i += bad;
    } else {
      fixed.append(in, i, n);
      i += n;
    }
  }
  return fixed;
}

std::string percent_encode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool glob_match(std::string_view pat, std::string_view text) {
  // Iterative matching with one back-tracking point: linear enough for labels and URL patterns.
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pat.size() && pat[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pat.size() && pat[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace qrv
