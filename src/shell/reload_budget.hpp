// How often a window's page is loaded again after its web process died: a page that kills its
// process at every load would otherwise be loaded for ever, each load starting a new process.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>

namespace qrv::shell::detail {

class ReloadBudget {
 public:
  using Clock = std::chrono::steady_clock;

  ReloadBudget(std::size_t most, Clock::duration per) : most_(most), per_(per) {}

  // Whether a reload may go at `now`; one that may is counted. Once refused, always refused:
  // the window is left as it is rather than tried again later.
  bool take(Clock::time_point now) {
    if (spent_) return false;
    while (!recent_.empty() && now - recent_.front() >= per_) recent_.pop_front();
    if (recent_.size() >= most_) {
      spent_ = true;
      return false;
    }
    recent_.push_back(now);
    return true;
  }

  std::size_t most() const { return most_; }
  Clock::duration per() const { return per_; }

 private:
  std::size_t most_;
  Clock::duration per_;
  std::deque<Clock::time_point> recent_;
  bool spent_ = false;
};

}  // namespace qrv::shell::detail
