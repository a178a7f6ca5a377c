#pragma once
// Cuts a child's output into lines at LF, dropping one CR before it. A line longer than
// `max_line` bytes is dropped and counted, and what it holds is let go as soon as it is too long,
// so a program that writes without line breaks cannot make this one grow without bound.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qrv {

// 16 MiB: far beyond any line an outside program of ours means to write.
inline constexpr size_t kMaxOutputLine = size_t{16} << 20;

class BoundedLineSplitter {
 public:
  explicit BoundedLineSplitter(size_t max_line = kMaxOutputLine) : max_line_(max_line) {}
  // The lines that `bytes` completes, as bytes.
  std::vector<std::string> feed(std::string_view bytes);
  // The last line when it had no LF.
  std::optional<std::string> finish();
  // Lines dropped for their length so far.
  size_t dropped() const { return dropped_; }
  // Bytes of the unfinished line held now.
  size_t buffered() const { return pending_.size(); }

 private:
  void append(std::string_view part);
  size_t max_line_;
  std::string pending_;
  bool skipping_ = false;  // inside a line already dropped, up to its LF
  size_t dropped_ = 0;
};

}  // namespace qrv
