#pragma once
// What the capture tests share: a recording event sink, a settable clock and waiting helpers.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "capture/capture.hpp"

namespace qrv::capture::test {

using namespace std::chrono_literals;

struct Event {
  std::string name;
  json payload;
  std::chrono::steady_clock::time_point at;  // when the sink received it (real clock)
};

// Records every event the room emits; installed as the sink while it lives.
class Recorder {
 public:
  Recorder();
  ~Recorder();
  std::vector<Event> events() const;
  std::vector<json> payloads(const std::string& name) const;
  std::vector<std::string> texts() const;  // the `text` of every text-captured event
  void clear();
  // Waits until `pred` holds over the events recorded so far (or the limit passes).
  bool wait_for(const std::function<bool(const std::vector<Event>&)>& pred,
                std::chrono::milliseconds limit = 20s) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;
};

// A monotonic clock that moves only when told; installed while it lives.
class FakeClock {
 public:
  FakeClock();
  ~FakeClock();
  void advance(std::chrono::milliseconds d);
  void set(std::chrono::milliseconds since_start);

 private:
  std::mutex mu_;
  std::chrono::steady_clock::time_point base_, now_;
};

// Puts the capture state back to "nothing connected, nothing remembered".
void reset_capture_state();

}  // namespace qrv::capture::test
