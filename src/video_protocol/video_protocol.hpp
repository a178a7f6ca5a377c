#pragma once
// The `localvideo` URI scheme: local files by absolute path, with HTTP byte ranges, for the
// pages' images, fetches and every other load that goes through the web view's scheme handler.
// (<audio>/<video> read the same URLs through our GStreamer source element; see
// localvideo_path.hpp for the shared path rule.)
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.hpp"
#include "video_protocol/localvideo_path.hpp"

namespace qrv::video_protocol {

// The most bytes one ranged reply carries.
inline constexpr uint64_t kMaxRangeBytes = 8'388'608;

// The scheme handler to register for "localvideo". Called on the main thread; the file is
// opened and read on the blocking pool, and `respond` is called once from there.
void serve_localvideo(const shell::SchemeRequest& request, shell::SchemeResponder respond);

// The whole answer for one request, computed on the calling thread (it reads the file).
// `encoded_path` is the URL path as it arrives (still percent-encoded, a query is ignored);
// `range` is the value of the Range header, absent when the request had none.
shell::SchemeResponse serve_localvideo_sync(std::string_view encoded_path,
                                            std::optional<std::string_view> range);

// Makes <audio>/<video> reach our source element: GST_PLUGIN_PATH gains the executable's
// gst-plugins folder (when it exists) and WEBKIT_GST_ALLOWED_URI_PROTOCOLS names localvideo.
// It changes the process environment, so it must run at start-up before any thread exists (see
// src/app/run.cpp); the web process, spawned later, inherits both variables.
void prepare_media_environment();

// A reply with the given status, no headers and the text as its body.
shell::SchemeResponse error_response(int status, std::string_view text);

// Content-Type by the lower-cased text after the last "." of the decoded path.
std::string content_type_for(std::string_view path);

struct ByteSpan {
  uint64_t start = 0;
  uint64_t end = 0;  // inclusive
};

// The span to serve from a file of `size` bytes for a Range header value (absent: none sent).
// Anything but one well-formed "bytes=N-" or "bytes=N-M" range gives the first 8 MiB.
ByteSpan resolve_range(std::optional<std::string_view> range, uint64_t size);

}  // namespace qrv::video_protocol
