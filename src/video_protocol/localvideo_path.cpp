#include "video_protocol/localvideo_path.hpp"

#include <cstdint>

namespace qrv::video_protocol {
namespace {

int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t utf8_sequence(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = at(i);
  if (c < 0x80) return 1;
  size_t n;
  uint32_t v;
  if ((c & 0xE0) == 0xC0) {
    n = 2, v = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, v = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, v = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((at(i + k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (at(i + k) & 0x3F);
  }
  if ((n == 2 && v < 0x80) || (n == 3 && v < 0x800) || (n == 4 && v < 0x10000) || v > 0x10FFFF ||
      (v >= 0xD800 && v <= 0xDFFF))
    return 0;
  return n;
}

std::string replace_invalid_utf8(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    size_t n = utf8_sequence(in, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(in, i, n);
      i += n;
    }
  }
  return out;
}

}  // namespace

std::string_view localvideo_uri_path(std::string_view uri) {
  size_t colon = uri.find(':');
  std::string_view rest = colon == std::string_view::npos ? uri : uri.substr(colon + 1);
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    size_t end_of_authority = rest.find_first_of("/?#");
    rest = end_of_authority == std::string_view::npos ? std::string_view{}
                                                      : rest.substr(end_of_authority);
  }
  return rest.substr(0, rest.find_first_of("?#"));
}

std::optional<std::string> decode_localvideo_path(std::string_view encoded) {
  encoded = encoded.substr(0, encoded.find_first_of("?#"));
  while (!encoded.empty() && encoded.front() == '/') encoded.remove_prefix(1);

  std::string bytes;
  bytes.reserve(encoded.size());
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '%' && i + 2 < encoded.size()) {
      int hi = hex_digit(static_cast<unsigned char>(encoded[i + 1]));
      int lo = hex_digit(static_cast<unsigned char>(encoded[i + 2]));
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(encoded[i]);
  }
  if (bytes.empty()) return std::nullopt;
  // open() would stop at the NUL and serve a different file than the one the URL spells out.
  if (bytes.find('\0') != std::string::npos) return std::nullopt;

  std::string path = replace_invalid_utf8(bytes);
  if (path.front() != '/') path.insert(path.begin(), '/');
  return path;
}

}  // namespace qrv::video_protocol
