#pragma once
// Buffers for long reply texts, kept between replies. A reply of a thousand rows written into
// fresh memory paid a page fault for every page it touched and a copy at every doubling of the
// string, which took most of the time of writing it; a kept buffer has its pages mapped already
// and room enough. Header-only, so a plugin that uses the shell's plain types needs no library.
// Any thread.
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qrv::shell {

namespace reply_buffers_detail {

// Smaller buffers gain nothing (the allocator reuses such blocks itself); larger ones (a blob of
// megabytes) would hold memory the process is meant to give back.
inline constexpr std::size_t kKeepFrom = 64 * 1024;
inline constexpr std::size_t kKeepUpTo = 4 * 1024 * 1024;
// One for each window's reply in flight.
inline constexpr std::size_t kKeepAtMost = 2;

struct Store {
  std::mutex mu;
  std::vector<std::string> kept;
};

inline Store& store() {
  static auto* s = new Store;  // never destroyed: pool threads may reply during exit
  return *s;
}

}  // namespace reply_buffers_detail

// An empty string, with the room of a buffer given back earlier when there is one.
inline std::string take_reply_buffer() {
  auto& s = reply_buffers_detail::store();
  std::lock_guard lock(s.mu);
  if (s.kept.empty()) return {};
  std::string b = std::move(s.kept.back());
  s.kept.pop_back();
  return b;
}

// Hands a text that is no longer needed back for a later reply; one of no use is freed.
inline void give_back_reply_buffer(std::string&& text) {
  namespace d = reply_buffers_detail;
  std::string b = std::move(text);
  if (b.capacity() < d::kKeepFrom || b.capacity() > d::kKeepUpTo) return;
  b.clear();
  auto& s = d::store();
  std::lock_guard lock(s.mu);
  if (s.kept.size() < d::kKeepAtMost) s.kept.push_back(std::move(b));
}

}  // namespace qrv::shell
