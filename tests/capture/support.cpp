/*
 * Replaces the capture code's event sink and clock with test-controlled ones, each a callback
 * bound to the object that installed it and swapped for an empty one in its destructor. Emitted
 * events are appended under a mutex, which also wakes waiting tests. The query helpers work on
 * copies, so recording can continue meanwhile.
 */
#include "support.hpp"

#include "capture/internal.hpp"

namespace qrv::capture::test {

Recorder::Recorder() {
  set_event_sink([this](const std::string& name, const json& payload) {
    {
      std::lock_guard lock(mu_);
      events_.push_back({name, payload, std::chrono::steady_clock::now()});
    }
    cv_.notify_all();
  });
}

Recorder::~Recorder() { set_event_sink({}); }

std::vector<Event> Recorder::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<json> Recorder::payloads(const std::string& name) const {
  std::vector<json> out;
  for (const auto& e : events())
    if (e.name == name) out.push_back(e.payload);
  return out;
}

std::vector<std::string> Recorder::texts() const {
  std::vector<std::string> out;
  for (const auto& p : payloads("text-captured")) out.push_back(p["text"].get<std::string>());
  return out;
}

void Recorder::clear() {
  std::lock_guard lock(mu_);
  events_.clear();
}

// Events already recorded count, since the predicate is tested before any sleep. It runs with the
// mutex held, so it must use its argument: calling events() or texts() inside would lock the same
// mutex twice.
bool Recorder::wait_for(const std::function<bool(const std::vector<Event>&)>& pred,
                        std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return pred(events_); });
}

FakeClock::FakeClock() : base_(std::chrono::steady_clock::now()), now_(base_) {
  set_clock([this] {
    std::lock_guard lock(mu_);
    return now_;
  });
}

FakeClock::~FakeClock() { set_clock({}); }

void FakeClock::advance(std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  now_ += d;
}

// Measured from construction, not from the current reading: advance(1s) then set(3s) gives base +
// 3s, not 4s.
void FakeClock::set(std::chrono::milliseconds since_start) {
  std::lock_guard lock(mu_);
  now_ = base_ + since_start;
}

void reset_capture_state() {
  set_source_state(SourceKind::luna, SourceState::disconnected);
  set_source_state(SourceKind::textractor, SourceState::disconnected);
  set_source_state(SourceKind::hooker, SourceState::disconnected);
  set_clipboard_active(false);
  detail::begin_run(capture_generation());  // empties the remembered texts
  detail::end_run();
}

}  // namespace qrv::capture::test
