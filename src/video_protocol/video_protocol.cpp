#include "video_protocol/video_protocol.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <array>
#include <cerrno>
#include <exception>
#include <limits>
#include <new>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include "platform/fd.hpp"
#include "platform/paths.hpp"
#include "platform/runtime.hpp"

namespace qrv::video_protocol {
namespace {

using shell::SchemeResponse;

constexpr uint64_t kMaxRangeLast = kMaxRangeBytes - 1;

// One or more decimal digits, optionally after a single "+", below 2^64.
std::optional<uint64_t> parse_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Lower-cases what can match the table: ASCII, and U+212A KELVIN SIGN, whose lower case is "k".
std::string extension_key(std::string_view path) {
  size_t dot = path.rfind('.');
  std::string_view key = dot == std::string_view::npos ? path : path.substr(dot + 1);
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      out.push_back('k');
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool is_media_type(std::string_view type) {
  return type.starts_with("audio/") || type.starts_with("video/");
}

SchemeResponse serve(std::string_view encoded_path, std::optional<std::string_view> range,
                     bool stream_whole_file) {
  auto path = decode_localvideo_path(encoded_path);
  if (!path) return error_response(404, "not found");

  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return error_response(404, "not found");
  // A FIFO, socket or device has no size to range over, and opening or reading one can block
  // a worker for good (or never end, like /dev/zero): only regular files are served.
  if (!S_ISREG(st.st_mode)) return error_response(500, "open failed");
  const uint64_t size = static_cast<uint64_t>(st.st_size);

  std::string type = content_type_for(*path);

  // A client that sent no Range header cannot be expected to read Content-Range, so a capped
  // 206 would hand an <img> or a fetch a silently cut file: such requests get the whole file
  // with 200. Audio and video keep the capped 206 (media clients read Content-Range and ask
  // for the rest), so a sniffing request for a large video never pulls all of it into memory.
  const bool no_range_asked = !range || range->empty();
  const bool whole_file = no_range_asked && size > kMaxRangeBytes && !is_media_type(type);

  ByteSpan span = whole_file ? ByteSpan{0, size - 1} : resolve_range(range, size);

  // O_NONBLOCK: should the path have been swapped for a FIFO since stat(), open() still
  // returns and the check below turns it away.
  platform::Fd file(::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file) return error_response(500, "open failed");
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode))
    return error_response(500, "open failed");

  if (span.start > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) ||
      ::lseek(file.get(), static_cast<off_t>(span.start), SEEK_SET) < 0)
    return error_response(500, "seek failed");

  const uint64_t length = span.end - span.start + 1;
  SchemeResponse r;
  r.content_type = type;
  // Listed too, so the headers go out in their fixed order with the type first.
  r.headers.emplace_back("Content-Type", std::move(type));
  r.headers.emplace_back("Content-Length", std::to_string(length));
  r.headers.emplace_back("Accept-Ranges", "bytes");
  r.headers.emplace_back("Access-Control-Allow-Origin", "*");
  if (whole_file && stream_whole_file) {
    // The whole of a large file is handed over as the open file, never held in memory.
    r.status = 200;
    r.body_fd = file.release();
    r.body_length = length;
    return r;
  }
  std::string body;
  try {
    body.assign(static_cast<size_t>(length), '\0');
  } catch (const std::bad_alloc&) {
    return error_response(500, "read failed");
  } catch (const std::length_error&) {
    return error_response(500, "read failed");
  }
  // A file cut short since stat() is a read failure as much as an I/O error is.
  if (!platform::read_exact(file.get(), body.data(), body.size()))
    return error_response(500, "read failed");
  file.reset();

  if (whole_file) {
    r.status = 200;
  } else {
    r.status = 206;
    r.headers.insert(r.headers.begin() + 1,
                     {"Content-Range", "bytes " + std::to_string(span.start) + "-" + std::to_string(span.end) +
                                           "/" + std::to_string(size)});
  }
  r.body = std::move(body);
  return r;
}

}  // namespace

SchemeResponse error_response(int status, std::string_view text) {
  SchemeResponse r;
  r.status = status;
  r.body = std::string(text);
  return r;
}

std::string content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
      {"webm", "video/webm"},
      {"opus", "audio/ogg"},
      {"jpeg", "image/jpeg"},
      {"mp4", "video/mp4"},
      {"m4v", "video/mp4"},
      {"mkv", "video/x-matroska"},
      {"avi", "video/x-msvideo"},
      {"mov", "video/quicktime"},
      {"wav", "audio/wav"},
      {"mp3", "audio/mpeg"},
      {"m4a", "audio/mp4"},
      {"ogg", "audio/ogg"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
  }};
  std::string key = extension_key(path);
  for (const auto& [k, type] : kTypes)
    if (k == key) return std::string(type);
  return "application/octet-stream";
}

ByteSpan resolve_range(std::optional<std::string_view> range, uint64_t size) {
  const uint64_t last = size == 0 ? 0 : size - 1;
  const ByteSpan fallback{0, std::min(last, kMaxRangeLast)};

  if (!range || range->empty()) return fallback;
  for (char c : *range) {
    auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return fallback;
  }
  std::string_view v = *range;
  if (!v.starts_with("bytes=")) return fallback;
  v.remove_prefix(6);
  size_t dash = v.find('-');
  if (dash == std::string_view::npos) return fallback;

  // A suffix range ("bytes=-500") has no start and is answered like any unusable header.
  auto start = parse_number(v.substr(0, dash));
  if (!start) return fallback;
  // A start near 2^64 must not wrap the cap around.
  uint64_t cap_end = *start > std::numeric_limits<uint64_t>::max() - kMaxRangeLast
                         ? std::numeric_limits<uint64_t>::max()
                         : *start + kMaxRangeLast;
  std::string_view end_text = v.substr(dash + 1);
  uint64_t end;
  if (end_text.empty()) {
    end = std::min(last, cap_end);
  } else {
    // "bytes=0-10,20-30" ends up here with "10,20-30" and is not a number.
    auto asked_end = parse_number(end_text);
    if (!asked_end) return fallback;
    end = std::min({last, *asked_end, cap_end});
  }
  if (*start > end) return fallback;
  return {*start, end};
}

shell::SchemeResponse serve_localvideo_sync(std::string_view encoded_path,
                                            std::optional<std::string_view> range) {
  return serve(encoded_path, range, false);
}

void serve_localvideo(const shell::SchemeRequest& request, shell::SchemeResponder respond) {
  std::optional<std::string> range;
  if (auto it = request.headers.find("range"); it != request.headers.end()) range = it->second;
  boost::asio::post(platform::blocking_pool(), [path = request.path, range = std::move(range),
                                                respond = std::move(respond)]() mutable {
    shell::SchemeResponse reply;
    try {
      reply = serve(path, range ? std::optional<std::string_view>(*range) : std::nullopt, true);
    } catch (const std::exception&) {
      reply = error_response(500, "read failed");
    }
    respond(std::move(reply));
  });
}

void prepare_media_environment() {
  // WebKit's media player only reads http(s) and blob URLs itself; our GStreamer source element
  // serves localvideo.
  std::string plugin_dir;
  if (auto exe = platform::current_exe()) plugin_dir = (exe->parent_path() / "gst-plugins").string();
  std::error_code ec;
  if (!plugin_dir.empty() && std::filesystem::is_directory(plugin_dir, ec)) {
    const char* old = std::getenv("GST_PLUGIN_PATH");
    std::string value = plugin_dir + (old && *old ? std::string(":") + old : "");
    ::setenv("GST_PLUGIN_PATH", value.c_str(), 1);
  }
  ::setenv("WEBKIT_GST_ALLOWED_URI_PROTOCOLS", "localvideo", 1);
}

}  // namespace qrv::video_protocol
