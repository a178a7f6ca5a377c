#pragma once
// The frame handler of an OCR session: one frame per 100 ms at most, the region cut out, and a
// PNG offered to the OCR worker only for a picture that has come to rest and differs from the
// one handed over last.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "screen/frame_image.hpp"
#include "screen/ocr_capture.hpp"
#include "screen/window_capture.hpp"

namespace qrv::screen {

inline constexpr const char* kRegionMisfit = "window size changed \xE2\x80\x94 re-select the OCR region";
inline constexpr const char* kWindowClosed = "captured window was closed";

// What the handler reaches outside itself; tests put a clock and a recorder here.
struct OcrHandlerHooks {
  std::function<std::chrono::steady_clock::time_point()> now;  // default: the monotonic clock
  std::function<void(const nlohmann::ordered_json&)> emit_status;  // default: `ocr-status` to both windows
};

class OcrFrameHandler final : public CaptureHandler {
 public:
  using Clock = std::chrono::steady_clock;

  OcrFrameHandler(FrameSender frames, std::optional<OcrRegion> region, uint64_t session,
                  OcrHandlerHooks hooks = {});

  VoidResult on_frame(CaptureFrame& frame, bool& stop) override;
  void on_closed() override;
  // A frame's pixels could not be read: the session ends with an error status, unless a newer
  // session has taken over.
  void on_failed(const std::string& error) override;
  bool stale() const override;

 private:
  void emit_error(const std::string& message);
  bool end_session();

  FrameSender frames_;
  std::optional<OcrRegion> region_;
  uint64_t session_;
  OcrHandlerHooks hooks_;
  Clock::time_point last_frame_at_, raw_changed_at_, visual_changed_at_, last_submit_at_;
  uint64_t raw_hash_ = 0;
  std::optional<PerceptualHash> visual_hash_, submitted_hash_;
  std::vector<uint8_t> rgba_;  // the region of the frame at hand, its storage kept between frames
};

// Whether (x, y, w, h) lies inside a frame of this size with w and h above zero.
bool region_fits(const OcrRegion& r, uint32_t frame_width, uint32_t frame_height);

}  // namespace qrv::screen
