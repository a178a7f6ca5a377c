/*
 * Decides which captured frames are worth recognising and ends the session when capturing cannot
 * go on. Each frame passes a generation check, a rate limit and a region check before its pixels
 * are hashed; two clocks, one for exact and one for visible change, then tell whether the picture
 * has settled. Errors go out only through end_session(), which lets a session report its end once.
 */
#include "screen/ocr_frame_handler.hpp"

#include "screen/screen_events.hpp"

namespace qrv::screen {

using namespace std::chrono_literals;

bool region_fits(const OcrRegion& r, uint32_t frame_width, uint32_t frame_height) {
  // Summed in 64 bits because x = 4294967295 with w = 2 would wrap to 1 in 32 bits and seem to
  // fit.
  const uint64_t right = static_cast<uint64_t>(r.x) + r.w, bottom = static_cast<uint64_t>(r.y) + r.h;
  if (right > UINT32_MAX || bottom > UINT32_MAX) return false;
  return r.w > 0 && r.h > 0 && right <= frame_width && bottom <= frame_height;
}

OcrFrameHandler::OcrFrameHandler(FrameSender frames, std::optional<OcrRegion> region, uint64_t session,
                                 OcrHandlerHooks hooks)
    : frames_(std::move(frames)), region_(region), session_(session), hooks_(std::move(hooks)) {
  if (!hooks_.now) hooks_.now = [] { return Clock::now(); };
  if (!hooks_.emit_status)
    hooks_.emit_status = [](const nlohmann::ordered_json& s) { emit_event("ocr-status", s); };
  // The frame and submit times are set back by their full limits, so neither limit delays the
  // first frame; the two change times start now, so settling still has to be waited for.
  const auto created = hooks_.now();
  last_frame_at_ = created - 100ms;
  raw_changed_at_ = created;
  visual_changed_at_ = created;
  last_submit_at_ = created - 500ms;
}

void OcrFrameHandler::emit_error(const std::string& message) {
  nlohmann::ordered_json status;
  status["state"] = "error";
  status["message"] = message;
  hooks_.emit_status(status);
}

bool OcrFrameHandler::stale() const { return ocr_generation().load() != session_; }

VoidResult OcrFrameHandler::on_frame(CaptureFrame& frame, bool& stop) {
  if (ocr_generation().load() != session_) {
    stop = true;
    return {};
  }
  if (hooks_.now() - last_frame_at_ < 100ms) return {};
  last_frame_at_ = hooks_.now();

  const OcrRegion rect = region_.value_or(OcrRegion{0, 0, frame.width(), frame.height()});
  if (!region_fits(rect, frame.width(), frame.height())) {
    if (end_session()) emit_error(kRegionMisfit);
    stop = true;
    return {};
  }
  auto pixels = frame.pixels();
  if (!pixels) return fail(pixels.error());
  std::vector<uint8_t>& rgba = rgba_;
  crop_to_rgba(*pixels, frame.width(), rect.x, rect.y, rect.w, rect.h, rgba);

  const auto now = hooks_.now();
  const uint64_t raw = exact_hash(rgba);
  if (raw != raw_hash_) {
    raw_hash_ = raw;
    raw_changed_at_ = now;
  }
  const PerceptualHash visual = perceptual_hash(rgba.data(), rect.w, rect.h);
  // Compared with the previous processed frame; a distance of 0 to 3 counts as the same picture. A
  // small blinking detail can thus restart the 300 ms clock over and over while the 2 s clock runs
  // on and still lets the picture through.
  if (!visual_hash_ || hash_distance(*visual_hash_, visual) >= 4) visual_changed_at_ = now;
  visual_hash_ = visual;

  const bool settled = hooks_.now() - raw_changed_at_ >= 300ms || hooks_.now() - visual_changed_at_ >= 2s;
  const bool differs = !submitted_hash_ || hash_distance(*submitted_hash_, visual) >= 4;
  if (!settled || !differs || hooks_.now() - last_submit_at_ < 500ms) return {};

  auto png = encode_png_rgba(rgba.data(), rect.w, rect.h);
  if (!png) return {};
  store_last_ocr_frame(*png);
  // Hash and time are recorded only for an accepted picture. After a refusal the same picture
  // still counts as different, so a later frame offers it again.
  if (frames_.try_offer(std::move(*png))) {
    submitted_hash_ = visual;
    last_submit_at_ = now;
  }
  return {};
}

// The session is ended only while it is still the current one, so a capture that outlived its
// session cannot end the one that replaced it.
bool OcrFrameHandler::end_session() {
  // With session 7 the counter goes from 7 to 8 and the call returns true; a repeat, or a counter
  // already at 9, changes nothing and returns false, so no second error is emitted.
  uint64_t expected = session_;
  return ocr_generation().compare_exchange_strong(expected, session_ + 1);
}

void OcrFrameHandler::on_closed() {
  if (end_session()) emit_error(kWindowClosed);
}

void OcrFrameHandler::on_failed(const std::string& error) {
  if (end_session()) emit_error("reading the captured window failed: " + error);
}

}  // namespace qrv::screen
