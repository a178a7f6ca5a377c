/*
 * Turns a URL into an absolute local path in two steps, first cutting out the still-encoded path
 * and then decoding it, so that an encoded "?" or "#" stays part of the file name.
 */
#include "video_protocol/localvideo_path.hpp"

#include "common/strings.hpp"

namespace qrv::video_protocol {

std::string_view localvideo_uri_path(std::string_view uri) {
  size_t colon = uri.find(':');
  std::string_view rest = colon == std::string_view::npos ? uri : uri.substr(colon + 1);
  // "//localhost/%2Fa.wav?t=1" becomes "/%2Fa.wav". In "//a.wav" the name counts as the authority,
  // so the path is empty.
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

  std::string bytes = percent_decode(encoded, false);
  if (bytes.empty()) return std::nullopt;
  // open() would stop at the NUL and serve a different file than the one the URL spells out.
  if (bytes.find('\0') != std::string::npos) return std::nullopt;

  std::string path = to_valid_utf8(bytes);
  if (path.front() != '/') path.insert(path.begin(), '/');
  return path;
}

}  // namespace qrv::video_protocol
