#pragma once
// How a `localvideo` URL names a local file. The scheme handler (in the main process) and the
// GStreamer source element (inside WebKit's web process) both go through these functions, so
// one URL always names the same file for <img>, fetch, <audio> and <video>.
//
// Kept free of every other library of the tree: the GStreamer plugin links it into a shared
// object.
#include <optional>
#include <string>
#include <string_view>

namespace qrv::video_protocol {

// The still-encoded path of a whole URL such as "localvideo://localhost/%2Fhome%2Fclip.wav":
// what follows the authority, up to any query or fragment. A URL without "//" after the scheme
// gives everything after the ":".
std::string_view localvideo_uri_path(std::string_view uri);

// The file path an encoded URL path names, or nothing when it names no usable file (empty, or
// a NUL byte that would cut the path short at the system call).
//
// Any query or fragment is cut off; every literal leading "/" is removed; %XX escapes are
// decoded once, byte by byte ("+" stays "+", a "%" without two hex digits stays as it is);
// invalid UTF-8 becomes U+FFFD. The pages encode the whole absolute path as one component, so
// its own leading "/" arrives as "%2F"; a path written with literal slashes instead gets one
// leading "/" back so it is still absolute and never resolves against the working directory.
std::optional<std::string> decode_localvideo_path(std::string_view encoded_path);

}  // namespace qrv::video_protocol
