/*
 * Gathers bytes in pending_ until an LF completes a line, so a line may span several feed calls.
 * skipping_ likewise carries over, discarding the rest of an overlong line. Call finish after the
 * last feed.
 */
#include "common/line_splitter.hpp"

#include <utility>

namespace qrv {

void BoundedLineSplitter::append(std::string_view part) {
  if (skipping_) return;
  // One byte of room for the CR that a CR LF line ends with.
  if (pending_.size() + part.size() > max_line_ + 1) {
    pending_.clear();
    pending_.shrink_to_fit();
    skipping_ = true;
    ++dropped_;
    return;
  }
  pending_.append(part);
}

std::vector<std::string> BoundedLineSplitter::feed(std::string_view bytes) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t lf = bytes.find('\n', start);
    if (lf == std::string_view::npos) break;
    append(bytes.substr(start, lf - start));
    if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
    if (skipping_) skipping_ = false;
    else if (pending_.size() > max_line_) {
      // Only max_line_ + 1 bytes without a final CR get here: with a limit of 4, "abcd\r" is kept,
      // "abcde" dropped.
      pending_.clear();
      ++dropped_;
    } else lines.push_back(std::move(pending_));
    // A moved-from string has no specified content, so empty it before the next line.
    pending_.clear();
    start = lf + 1;
  }
  append(bytes.substr(start));
  return lines;
}

std::optional<std::string> BoundedLineSplitter::finish() {
  skipping_ = false;
  if (pending_.empty() || pending_.size() > max_line_) {
    pending_.clear();
    return std::nullopt;
  }
  return std::exchange(pending_, std::string());
}

}  // namespace qrv
