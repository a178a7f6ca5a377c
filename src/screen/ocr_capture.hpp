#pragma once
// The capture side of an OCR session as the session code sees it: the region a session reads,
// the process-wide generation counter and last frame, the one-place channel of PNG frames to
// the OCR worker, and the running capture's control.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/args.hpp"
#include "common/result.hpp"

namespace qrv::screen {

// A rectangle in the pixels of the captured window's image, origin at its top-left corner.
struct OcrRegion {
  uint32_t x = 0, y = 0, w = 0, h = 0;
  bool operator==(const OcrRegion&) const = default;
};

// One region value as the JSON reader sees it: an object {x,y,w,h} (any order, other keys
// ignored) or an array of exactly four. The error is the reader's reason alone ("missing field
// `x`", "invalid length 3, expected struct OcrRegion with 4 elements", ...).
Result<OcrRegion> ocr_region_from_json(const nlohmann::ordered_json& v);

// The `region` argument: absent or null gives nullopt; a bad value fails with the bridge's
// argument error around the reader's reason. The arguments arrive already parsed, so a key
// sent twice cannot be told apart from one sent once: the parser kept one of them.
Result<std::optional<OcrRegion>> parse_ocr_region(const ArgReader& args);

// Process-wide, 0 at start, never reset; every operation on it sequentially consistent.
std::atomic<uint64_t>& ocr_generation();

// The PNG most recently offered to an OCR worker, kept across sessions.
void store_last_ocr_frame(std::vector<uint8_t> png);
std::optional<std::vector<uint8_t>> last_ocr_frame();  // a copy

namespace detail {
struct FrameChannelState;
}

// Capacity-one channel of PNG files. Handles of either end are copyable and share the channel.
class FrameSender {
 public:
  FrameSender(const FrameSender&);
  FrameSender& operator=(const FrameSender&);
  FrameSender(FrameSender&&) noexcept;
  FrameSender& operator=(FrameSender&&) noexcept;
  ~FrameSender();  // the last sender gone closes the channel

  // Never waits: false when the channel holds an item already or is closed.
  bool try_offer(std::vector<uint8_t> png);

 private:
  friend std::pair<FrameSender, class FrameReceiver> make_frame_channel();
  explicit FrameSender(std::shared_ptr<detail::FrameChannelState> s);
  void drop() noexcept;
  std::shared_ptr<detail::FrameChannelState> state_;
};

class FrameReceiver {
 public:
  // Blocks until an item arrives (returns it) or the channel is closed and empty (nullopt):
  // every sender gone, or close() called. A stop requested on `stop` ends the wait too (nullopt).
  std::optional<std::vector<uint8_t>> receive(std::stop_token stop = {});
  // The item when one is there; never waits.
  std::optional<std::vector<uint8_t>> try_receive();
  // Refuses further offers; an item already in the channel can still be received.
  void close();

 private:
  friend std::pair<FrameSender, FrameReceiver> make_frame_channel();
  explicit FrameReceiver(std::shared_ptr<detail::FrameChannelState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::FrameChannelState> state_;
};

std::pair<FrameSender, FrameReceiver> make_frame_channel();

namespace detail {
struct CaptureRun;
}

// A running OCR capture: its own thread with its own X display connection, running the OCR
// frame handler. Dropping the control halts and joins.
class OcrCaptureControl {
 public:
  OcrCaptureControl() = default;
  explicit OcrCaptureControl(std::shared_ptr<detail::CaptureRun> run) : run_(std::move(run)) {}
  OcrCaptureControl(OcrCaptureControl&&) noexcept = default;
  OcrCaptureControl& operator=(OcrCaptureControl&& other) noexcept;
  OcrCaptureControl(const OcrCaptureControl&) = delete;
  OcrCaptureControl& operator=(const OcrCaptureControl&) = delete;
  ~OcrCaptureControl();

  // Sets the halt flag, wakes the thread and joins it; safe to call twice.
  void halt_and_join();
  // What lets the capture hand its first frame to the handler (it holds them until then); it
  // stays valid after the control has moved or been halted.
  std::function<void()> gate() const;

 private:
  std::shared_ptr<detail::CaptureRun> run_;
};

// Starts capturing the window and blocks until the capture thread runs or has failed. The
// error is the capture layer's description alone; the caller adds "capture start failed: ".
Result<OcrCaptureControl> start_ocr_capture(int64_t window_id, std::optional<OcrRegion> region,
                                            uint64_t session, FrameSender frames);

}  // namespace qrv::screen
