// The bounded line splitter at its limit: a CR LF line counts by its content, so the CR needs room
// of its own while the line is still open.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/line_splitter.hpp"

namespace {

using qrv::BoundedLineSplitter;

// Feeds `bytes` in pieces of `piece` bytes (0: at once) and gathers every line, the unterminated
// last one included.
std::vector<std::string> split(BoundedLineSplitter& s, const std::string& bytes, size_t piece) {
  std::vector<std::string> out;
  if (piece == 0) piece = bytes.size();
  for (size_t at = 0; at < bytes.size(); at += piece)
    for (auto& line : s.feed(bytes.substr(at, piece))) out.push_back(std::move(line));
  if (auto rest = s.finish()) out.push_back(std::move(*rest));
  return out;
}

TEST(LineSplitter, ACrLfLineIsMeasuredWithoutItsCr) {
  constexpr size_t kLimit = 16;
  const std::string at_limit(kLimit, 'a');
  const std::string over(kLimit + 1, 'b');
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;
    size_t dropped;
  };
  const std::vector<Case> cases = {
      {at_limit + "\r\n", {at_limit}, 0},
      {at_limit + "\n", {at_limit}, 0},
      {over + "\r\n", {}, 1},
      {over + "\n", {}, 1},
      // The line after a dropped one is whole again.
      {over + "\r\nok\r\n", {"ok"}, 1},
      {at_limit + "\r\n" + over + "\r\n" + at_limit + "\r\n", {at_limit, at_limit}, 1},
      // A CR inside a line is content; only the one before LF goes.
      {std::string(kLimit - 1, 'c') + "\r\r\n", {std::string(kLimit - 1, 'c') + "\r"}, 0},
      {std::string(kLimit, 'c') + "\r\r\n", {}, 1},
  };
  // At once, byte by byte (the CR arrives alone, after the content has filled the limit), and
  // in pieces that cut the CR from its LF.
  for (size_t piece : {size_t{0}, size_t{1}, size_t{kLimit + 1}, size_t{5}}) {
    for (const auto& c : cases) {
      BoundedLineSplitter s(kLimit);
      EXPECT_EQ(split(s, c.bytes, piece), c.lines) << "piece " << piece << ": " << c.bytes;
      EXPECT_EQ(s.dropped(), c.dropped) << "piece " << piece << ": " << c.bytes;
    }
  }
}

}  // namespace
