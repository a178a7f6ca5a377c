#pragma once
// The body stream handed to WebKit for a custom scheme's reply.
//
// WebKit reads a scheme reply 8 KiB at a time and sends every piece to the web process as a
// message of its own, and a page's image loader there does work for each piece that grows with
// the pieces received so far. A stream that answers every read at once buries the page's main
// thread under a backlog of pieces for seconds on a large file. So this stream keeps at most a
// window of bytes on their way to the page: every half window it sends a `ping` that the web
// process answers only once it has taken in every piece sent before it, and a read waits while
// a whole window is unanswered. The window is `window` for the body's first `window` bytes and
// shrinks in proportion beyond (to a 64th at the least), as the page's cost per piece grows.
//
// A file body is read on the blocking pool in blocks of `kSchemeFileBlock` bytes, one block
// ahead of WebKit's reads, so the main thread never waits for the disk. A file that ends before
// the reply's length fails the read with "read failed"; a file that grew is served only up to
// that length.
//
// Threads: create, read and drop the stream on the main thread; `ping` is called there and its
// `acknowledged` must be called there too.
#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <string>

#include "platform/fd.hpp"

namespace qrv::shell::detail {

inline constexpr uint64_t kSchemeFileBlock = 1 << 20;
// One whole range answer: such a reply goes out unpaced, as fast as the page takes it.
inline constexpr uint64_t kSchemePaceWindow = 8 << 20;

// Sends a message through the web process's queue and calls `acknowledged` once it is through.
using PagePing = std::function<void(std::function<void()> acknowledged)>;

struct SchemeBody {
  std::string bytes;    // the body, unless `file` is set
  platform::Fd file;    // read from its current offset for `length` bytes
  uint64_t length = 0;  // with `file`
};

// A new stream (full reference). Without a ping the stream is not paced.
GInputStream* scheme_stream_new(SchemeBody body, PagePing ping, uint64_t window = kSchemePaceWindow);

}  // namespace qrv::shell::detail
