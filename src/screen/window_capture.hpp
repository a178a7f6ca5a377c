#pragma once
// Window capture on X11: a thread of its own with its own display connection that redirects the
// window with Composite, reads its image (shared memory where the server offers it) whenever the
// window's content changed, and hands each frame to a handler. The mouse pointer is never part
// of a window's image, so it is never drawn.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace qrv::screen {

// One frame: the window image's size, and its pixels on demand, so a frame that a handler
// drops costs no read.
class CaptureFrame {
 public:
  virtual ~CaptureFrame() = default;
  virtual uint32_t width() const = 0;
  virtual uint32_t height() const = 0;
  // Rows of width x 4 bytes (blue, green, red, alpha) without padding; valid for this call of
  // the handler. Fails when the window's pixels cannot be read (it was unmapped or destroyed).
  virtual Result<const uint8_t*> pixels() = 0;
};

// Called on the capture thread, one call at a time.
class CaptureHandler {
 public:
  virtual ~CaptureHandler() = default;
  // Set `stop` to end the capture after this call; an error ends it as well and is kept.
  virtual VoidResult on_frame(CaptureFrame& frame, bool& stop) = 0;
  // The window was destroyed; no frame follows. (While a window is unmapped no frames come,
  // and they come again once it is mapped.)
  virtual void on_closed() = 0;
  // The capture ended on an error of its own (a frame's pixels could not be read, the X server
  // went away); no frame follows.
  virtual void on_failed(const std::string& error) { (void)error; }
  // Asked between frames too: true ends the capture.
  virtual bool stale() const { return false; }
};

struct CaptureSettings {
  // Frames come no closer together than this; none means as often as the window changes.
  std::optional<std::chrono::milliseconds> min_update_interval;
  // Read through shared memory when the server offers it; off, every frame goes through the
  // X connection (as it does anyway for a server on another machine).
  bool shared_memory = true;
  // When set, the capture thread, once it captures, hands nothing to the handler (no frame, no
  // end) until detail::let_frames_flow() is called or the capture is halted; so the starter can
  // report the start before anything the capture reports.
  bool hold_frames = false;
};

namespace detail {
struct CaptureRun;
// Sets the halt flag, wakes the thread and joins it.
void halt_and_join(CaptureRun& run);
// Opens the gate that CaptureSettings::hold_frames keeps shut.
void let_frames_flow(CaptureRun& run);
// The error that ended the capture (a frame's pixels could not be read), when one did.
std::optional<std::string> kept_error(CaptureRun& run);
// Whether the capture thread has left its loop.
bool finished(const CaptureRun& run);
}  // namespace detail

// Starts the capture of `window` and blocks until the thread captures or has failed (then it
// has been joined). The handler lives until the thread has ended and the returned run has been
// dropped.
Result<std::shared_ptr<detail::CaptureRun>> start_window_capture(int64_t window, const CaptureSettings& settings,
                                                                 std::shared_ptr<CaptureHandler> handler);

}  // namespace qrv::screen
