/*
 * Turns region arguments into checked rectangles, passes PNG frames from the capture thread to the
 * worker, and starts and ends the capture that produces them. start_ocr_capture gives the sending
 * end of the channel to a frame handler and returns a control that owns the running capture. Both
 * ends share one mutex-guarded state with room for a single picture, so a slow worker makes the
 * sender skip pictures and no queue builds up. The generation counter and the last frame belong to
 * the process, not to a session.
 */
#include "screen/ocr_capture.hpp"

#include <condition_variable>
#include <mutex>

#include "screen/ocr_frame_handler.hpp"
#include "screen/window_capture.hpp"

namespace qrv::screen {

using ojson = nlohmann::ordered_json;

namespace {

constexpr const char* kFieldNames[4] = {"x", "y", "w", "h"};

Result<uint32_t> region_field(const ojson& v) {
  auto n = read_unsigned(v, UINT32_MAX, "u32");
  if (!n) return fail(n.error());
  return static_cast<uint32_t>(*n);
}

void set_field(OcrRegion& r, int i, uint32_t value) {
  switch (i) {
    case 0: r.x = value; break;
    case 1: r.y = value; break;
    case 2: r.w = value; break;
    default: r.h = value; break;
  }
}

}  // namespace

// Read the way a derived record reader reads it: a sequence element by element in field order,
// then its length; a map key by key in the order sent, the missing fields after the whole map.
Result<OcrRegion> ocr_region_from_json(const ojson& v) {
  OcrRegion r;
  if (v.is_array()) {
    for (int i = 0; i < 4; ++i) {
      // The length is checked only when the next element is needed, so the earliest problem is the
      // one reported: ["a"] fails on its element, [1,2,3] on length 3 after three good values.
      if (static_cast<std::size_t>(i) >= v.size())
        return fail(invalid_length(v.size(), "struct OcrRegion with 4 elements"));
      auto n = region_field(v[static_cast<std::size_t>(i)]);
      if (!n) return fail(n.error());
      set_field(r, i, *n);
    }
    if (v.size() > 4) return fail(invalid_length(v.size(), "fewer elements in array"));
    return r;
  }
  if (!v.is_object()) return fail(invalid_type(v, "struct OcrRegion"));
  bool seen[4] = {false, false, false, false};
  for (auto it = v.begin(); it != v.end(); ++it) {
    for (int i = 0; i < 4; ++i) {
      if (it.key() != kFieldNames[i]) continue;
      if (seen[i]) return fail("duplicate field `" + std::string(kFieldNames[i]) + "`");
      auto n = region_field(it.value());
      if (!n) return fail(n.error());
      set_field(r, i, *n);
      seen[i] = true;
    }
  }
  // Runs after the whole object, so a bad value is reported before a missing field: {"y":"a"}
  // fails on y although x is absent too.
  for (int i = 0; i < 4; ++i)
    if (!seen[i]) return fail("missing field `" + std::string(kFieldNames[i]) + "`");
  return r;
}

Result<std::optional<OcrRegion>> parse_ocr_region(const ArgReader& args) {
  auto raw = args.opt_raw("region");
  if (!raw) return fail(raw.error());
  if (!*raw) return std::optional<OcrRegion>{};
  auto r = ocr_region_from_json(**raw);
  if (!r) return fail(args.error("region", r.error()));
  return std::optional<OcrRegion>{*r};
}

std::atomic<uint64_t>& ocr_generation() {
  static std::atomic<uint64_t> generation{0};
  return generation;
}

namespace {
struct LastFrame {
  std::mutex mu;
  std::optional<std::vector<uint8_t>> png;
};
LastFrame& last_frame_slot() {
  static LastFrame* slot = new LastFrame;  // capture threads may outlive static destruction
  return *slot;
}
}  // namespace

void store_last_ocr_frame(std::vector<uint8_t> png) {
  auto& slot = last_frame_slot();
  std::lock_guard<std::mutex> lock(slot.mu);
  slot.png = std::move(png);
}

std::optional<std::vector<uint8_t>> last_ocr_frame() {
  auto& slot = last_frame_slot();
  std::lock_guard<std::mutex> lock(slot.mu);
  return slot.png;
}

// --- Frame channel ---------------------------------------------------------------------------

namespace detail {
// Shared by the handles of both ends; mu guards item, senders and closed. Once closed is true it
// stays true, and an item already there can still be received.
struct FrameChannelState {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<std::vector<uint8_t>> item;
  std::size_t senders = 0;
  bool closed = false;
};
}  // namespace detail

FrameSender::FrameSender(std::shared_ptr<detail::FrameChannelState> s) : state_(std::move(s)) {
  std::lock_guard<std::mutex> lock(state_->mu);
  ++state_->senders;
}

FrameSender::FrameSender(const FrameSender& other) : state_(other.state_) {
  if (!state_) return;
  std::lock_guard<std::mutex> lock(state_->mu);
  ++state_->senders;
}

FrameSender& FrameSender::operator=(const FrameSender& other) {
  if (this == &other) return *this;
  FrameSender copy(other);
  drop();
  // Taking state_ out of the counted copy hands its place in the sender count to this object; the
  // emptied copy then has nothing to count down.
  state_ = std::move(copy.state_);
  return *this;
}

FrameSender::FrameSender(FrameSender&& other) noexcept : state_(std::move(other.state_)) {}

FrameSender& FrameSender::operator=(FrameSender&& other) noexcept {
  if (this == &other) return *this;
  drop();
  state_ = std::move(other.state_);
  return *this;
}

FrameSender::~FrameSender() { drop(); }

// Gives up this handle's place in the count; the last one closes the channel, and the notify lets
// a blocked receive() see that. A moved-from or already dropped handle returns at once, so no
// place is given up twice.
void FrameSender::drop() noexcept {
  if (!state_) return;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (--state_->senders == 0) state_->closed = true;
  }
  state_->cv.notify_all();
  state_.reset();
}

bool FrameSender::try_offer(std::vector<uint8_t> png) {
  if (!state_) return false;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    // A picture not yet received is kept and the new one refused; false tells the caller to try
    // again with a later frame.
    if (state_->closed || state_->item) return false;
    state_->item = std::move(png);
  }
  state_->cv.notify_all();
  return true;
}

std::optional<std::vector<uint8_t>> FrameReceiver::receive(std::stop_token stop) {
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->cv.wait(lock, stop, [&] { return state_->item.has_value() || state_->closed; });
  // A requested stop wins over a waiting item, which then stays in the channel. Closing alone does
  // not, so the last picture is still delivered.
  if (!state_->item || stop.stop_requested()) return std::nullopt;
  auto out = std::move(state_->item);
  // Moving from an optional leaves it engaged; without the reset the place would still look taken
  // and try_offer would go on refusing.
  state_->item.reset();
  return out;
}

std::optional<std::vector<uint8_t>> FrameReceiver::try_receive() {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto out = std::move(state_->item);
  state_->item.reset();
  return out;
}

void FrameReceiver::close() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->closed = true;
  }
  state_->cv.notify_all();
}

std::pair<FrameSender, FrameReceiver> make_frame_channel() {
  auto s = std::make_shared<detail::FrameChannelState>();
  return {FrameSender(s), FrameReceiver(s)};
}

// --- Control ---------------------------------------------------------------------------------

OcrCaptureControl& OcrCaptureControl::operator=(OcrCaptureControl&& other) noexcept {
  if (this == &other) return *this;
  halt_and_join();
  run_ = std::move(other.run_);
  return *this;
}

OcrCaptureControl::~OcrCaptureControl() { halt_and_join(); }

void OcrCaptureControl::halt_and_join() {
  // run_ is emptied before the join, so a second call, or the destructor after an explicit halt,
  // finds nothing left to do.
  if (auto run = std::move(run_)) detail::halt_and_join(*run);
}

std::function<void()> OcrCaptureControl::gate() const {
  return [run = run_] {
    if (run) detail::let_frames_flow(*run);
  };
}

}  // namespace qrv::screen

namespace qrv::screen {

Result<OcrCaptureControl> start_ocr_capture(int64_t window_id, std::optional<OcrRegion> region, uint64_t session,
                                            FrameSender frames) {
  CaptureSettings settings;
  settings.min_update_interval = std::chrono::milliseconds(100);
  settings.hold_frames = true;
  // The handler becomes the owner of the sender, so the channel closes once the handler is
  // destroyed and no other sender is left.
  auto handler = std::make_shared<OcrFrameHandler>(std::move(frames), region, session);
  auto run = start_window_capture(window_id, settings, std::move(handler));
  if (!run) return fail(run.error());
  return OcrCaptureControl(*run);
}

}  // namespace qrv::screen
