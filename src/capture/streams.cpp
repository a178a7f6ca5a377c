// The text-hooker host's output: the reader, the stream table and the stream choice.
#include <algorithm>
#include <array>
#include <iostream>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "capture/internal.hpp"
#include "capture/utf.hpp"
#include "common/strings.hpp"
#include "platform/runtime.hpp"

namespace qrv::capture {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Least time between two lists sent because lines arrive; a stream choice sends its list at once.
constexpr auto kListInterval = 400ms;

// Everything below mu is read and written with mu held, by the reader's strand and by callers of
// select and reset.
struct StreamState {
  std::mutex mu;
  std::string title;
  // While set, this wins over the automatic choice, even if no stream in the table has that id.
  std::optional<std::string> selected;
  std::optional<std::string> saved_hookcode;
  std::unordered_map<std::string, HookStreamStats> streams;
};

StreamState& stream_state() {
  // Never destroyed, so a reader still running while statics go at exit finds the lock and table
  // alive.
  static auto* s = new StreamState;
  return *s;
}

// The current attachment's output, so a stop can end its reader even when the host's output
// never closes (a process the host started may still hold the pipe).
struct ReaderSlot {
  std::mutex mu;
  std::shared_ptr<asio::posix::stream_descriptor> out;
};

ReaderSlot& reader_slot() {
  static auto* s = new ReaderSlot;
  return *s;
}

// The caller holds s.mu. The table is copied into a vector for choose_hook_stream, which the early
// return avoids when a stream is selected.
std::optional<std::string> effective_locked(const StreamState& s) {
  if (s.selected) return s.selected;
  std::vector<std::pair<std::string, HookStreamStats>> all(s.streams.begin(), s.streams.end());
  return choose_hook_stream(std::nullopt, s.saved_hookcode, all);
}

// Takes the lock itself, so a caller must have released it first: the mutex is not recursive.
void emit_hooker_streams() {
  StreamState& s = stream_state();
  std::lock_guard lock(s.mu);
  // The rows point into the map, which is sound because the lock is held until the list is built.
  std::vector<std::pair<std::string, const HookStreamStats*>> rows;
  rows.reserve(s.streams.size());
  for (const auto& [id, st] : s.streams) rows.emplace_back(id, &st);
  // Busiest stream first; ties keep the hash map's iteration order, which is not fixed.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.second->line_count > b.second->line_count; });
  json list = json::array();
  for (const auto& [id, st] : rows) {
    json o = json::object();
    o["id"] = id;
    o["name"] = st->name;
    o["hookcode"] = st->hookcode;
    o["lastText"] = st->last_text;
    o["lineCount"] = st->line_count;
    o["cjk"] = st->cjk_lines > 0;
    list.push_back(std::move(o));
  }
  json payload = json::object();
  payload["streams"] = std::move(list);
  payload["selected"] = s.selected ? json(*s.selected) : json(nullptr);
  // Worked out only without a selection, so at most one of "selected" and "auto" is non-null; both
  // are null while no stream qualifies.
  std::optional<std::string> automatic;
  if (!s.selected) automatic = effective_locked(s);
  payload["auto"] = automatic ? json(*automatic) : json(nullptr);
  // Sent with the lock held, so lists leave in the order the table changed.
  detail::emit("hooker-streams", payload);
}

void handle_hooker_line(const HookerLine& line, std::chrono::steady_clock::time_point& last_list) {
  std::string_view trimmed = trim_unicode_ws(line.text);
  // A blank line neither creates a stream nor raises a count.
  if (trimmed.empty()) return;
  std::string text(trimmed);
  std::optional<std::string> effective;
  std::string title;
  {
    StreamState& s = stream_state();
    std::lock_guard lock(s.mu);
    // The first line of an id creates its entry; later lines overwrite name and hookcode, so the
    // latest header wins.
    HookStreamStats& st = s.streams[line.id];
    st.name = line.name;
    st.hookcode = line.hookcode;
    st.last_text = text;
    ++st.line_count;
    if (is_cjk_text(text)) {
      ++st.cjk_lines;
      st.cjk_chars += scalar_count(text);
    }
    // Choice and title are copied under the lock, so the text is emitted after the table is free
    // again.
    effective = effective_locked(s);
    title = s.title;
  }
  // An empty optional equals no id, so nothing is emitted until some stream is in effect.
  if (effective == line.id) emit_text_captured(text, SourceKind::hooker, title);
  auto now = detail::now();
  // No timer backs this. After a list at 0 ms, lines at 100 and 300 ms only change the table, and
  // one at 450 ms sends all three changes.
  if (now - last_list >= kListInterval) {
    last_list = now;
    emit_hooker_streams();
  }
}

asio::awaitable<void> hooker_stdout_reader(std::shared_ptr<asio::posix::stream_descriptor> out,
                                          uint64_t generation) {
  std::array<char, 8192> buf;
  HookerLineSplitter splitter;
  std::string line;
  auto last_list = detail::now() - kListInterval;  // the first handled line sends the list
  // A read may end in the middle of a UTF-16 unit, so the low byte is kept across reads.
  bool have_low = false;
  uint8_t low = 0;
  for (;;) {
    auto [ec, n] = co_await out->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // A cancel from cancel_hooker_reader arrives here as ec, since as_tuple returns errors instead
    // of throwing them.
    if (ec || n == 0) break;
    for (size_t i = 0; i < n; ++i) {
      auto b = static_cast<uint8_t>(buf[i]);
      if (!have_low) {
        low = b;
        have_low = true;
        continue;
      }
      have_low = false;
      // Tested for each unit, not each read, so the rest of a chunk already read is dropped once
      // the number moves on. Returning here skips stop_hooker, which would end the newer
      // attachment.
      if (detail::g_hooker_generation.load() != generation) co_return;
      // Little-endian: the bytes 42 30 give 0x3042.
      if (splitter.push(static_cast<uint16_t>(low | (b << 8)), line)) handle_hooker_output_line(line, last_list);
    }
  }
  // The host's output ended (the host exited): the attachment is over, unless a newer attach
  // or a stop already replaced it.
  if (detail::g_hooker_generation.load() == generation) stop_hooker();
}

}  // namespace

// A line without a stream header is ignored.
void handle_hooker_output_line(const std::string& line, std::chrono::steady_clock::time_point& last_list_emit) {
  if (auto parsed = parse_hooker_line(line)) handle_hooker_line(*parsed, last_list_emit);
}

// The id is not checked against the table. The inner block ends before the list is sent because
// emit_hooker_streams locks the same mutex.
void select_hook_stream(const std::string& stream_id) {
  {
    StreamState& s = stream_state();
    std::lock_guard lock(s.mu);
    s.selected = stream_id;
  }
  emit_hooker_streams();
}

void detail::reset_stream_state(std::string title, std::optional<std::string> saved_hookcode) {
  StreamState& s = stream_state();
  std::lock_guard lock(s.mu);
  s.title = std::move(title);
  s.selected.reset();
  s.saved_hookcode = std::move(saved_hookcode);
  s.streams.clear();
}

void detail::cancel_hooker_reader() {
  std::shared_ptr<asio::posix::stream_descriptor> out;
  {
    std::lock_guard lock(reader_slot().mu);
    // Swapping empties the slot, so a second call finds nothing to cancel; the posted handler's
    // copy keeps the descriptor alive until it has run.
    out.swap(reader_slot().out);
  }
  // On the reader's strand: the descriptor is never touched from two threads at once.
  if (out) asio::post(out->get_executor(), [out] {
    boost::system::error_code ignored;
    out->cancel(ignored);
  });
}

void detail::spawn_hooker_reader(asio::posix::stream_descriptor pipe, uint64_t generation) {
  auto strand = asio::make_strand(platform::runtime());
  // release() gives up the descriptor without closing it; the new object, bound to the strand,
  // owns it from here.
  auto out = std::make_shared<asio::posix::stream_descriptor>(strand, pipe.release());
  {
    std::lock_guard lock(reader_slot().mu);
    reader_slot().out = out;
  }
  asio::co_spawn(strand, hooker_stdout_reader(out, generation),
                 [](std::exception_ptr e) {
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& ex) {
                     std::cerr << "[capture] hooker reader ended: " << ex.what() << "\n";
                   } catch (...) {
                   }
                 });
}

}  // namespace qrv::capture
