// The capture state and the one emitter of captured text.
#include <deque>
#include <mutex>
#include <unordered_map>

#include "capture/internal.hpp"
#include "common/strings.hpp"
#include "plugins/plugins.hpp"
#include "shell/shell.hpp"

namespace qrv::capture {
namespace {

using steady = std::chrono::steady_clock;

// What the sources last reported, plus the memory of the duplicate filter. mu guards all of it;
// status_locked and source_field do not lock and rely on the caller holding it.
struct CaptureState {
  std::mutex mu;
  std::unordered_map<std::string, steady::time_point> recent_texts;
  // Every instant stored in recent_texts, oldest first (the clock never goes back), so pruning
  // looks only at entries old enough to go instead of walking the whole map for every line: a
  // burst of distinct lines would otherwise make each line cost the size of the map.
  std::deque<std::pair<steady::time_point, std::string>> stored_order;
  SourceState luna = SourceState::disconnected;
  SourceState textractor = SourceState::disconnected;
  // begin_run and end_run leave this field alone: the hooker is attached and detached apart from
  // capture runs.
  SourceState hooker = SourceState::disconnected;
  bool running = false;
  bool clipboard_active = false;
  uint64_t run = 0;  // the run number of the latest start
};

CaptureState& state() {
  static auto* s = new CaptureState;  // leaked: tasks may still run while statics go at exit
  return *s;
}

// Replaceable parts; an empty clock, sink or title source means the real one is used. The mutex is
// separate from CaptureState::mu because seams are read while that one is held. The order is state
// first, then seams, so nothing may take the state lock while holding this one.
struct Seams {
  std::mutex mu;
  Clock clock;
  EventSink sink;
  ClipboardReader clipboard;
  TitleSource title;
  Timings timings;
};

Seams& seams() {
  static auto* s = new Seams;
  return *s;
}

// Returns a copy, so the callable runs after the lock is released and a setter on another thread
// cannot destroy it in mid-call.
template <class F>
F seam(F Seams::*member) {
  std::lock_guard lock(seams().mu);
  return seams().*member;
}

// Age in whole seconds, the fraction cut off; an instant in the future counts as age 0.
int64_t whole_seconds(steady::time_point now, steady::time_point then) {
  if (now <= then) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
}

CaptureStatus status_locked(const CaptureState& s) {
  CaptureStatus out;
  out.running = s.running;
  out.luna = s.luna;
  out.textractor = s.textractor;
  out.hooker = s.hooker;
  out.clipboard_active = s.clipboard_active;
  // The first connected source in this order is the active one, whatever running says.
  // active_source_rank and the checks in emit_text_captured follow the same order and must change
  // together with it.
  if (s.hooker == SourceState::connected) out.active_source = SourceKind::hooker;
  else if (s.luna == SourceState::connected) out.active_source = SourceKind::luna;
  else if (s.textractor == SourceState::connected) out.active_source = SourceKind::textractor;
  else if (s.clipboard_active) out.active_source = SourceKind::clipboard;
  return out;
}

// Null for clipboard and ocr, which have no connection state here; the setters then return without
// sending a status.
SourceState* source_field(CaptureState& s, SourceKind kind) {
  switch (kind) {
    case SourceKind::luna: return &s.luna;
    case SourceKind::textractor: return &s.textractor;
    case SourceKind::hooker: return &s.hooker;
    default: return nullptr;
  }
}

}  // namespace

std::atomic<uint64_t> detail::g_capture_generation{0};
std::atomic<uint64_t> detail::g_hooker_generation{0};

uint64_t capture_generation() { return detail::g_capture_generation.load(); }
uint64_t hooker_generation() { return detail::g_hooker_generation.load(); }

const char* source_name(SourceKind kind) {
  switch (kind) {
    case SourceKind::luna: return "luna";
    case SourceKind::textractor: return "textractor";
    case SourceKind::clipboard: return "clipboard";
    case SourceKind::ocr: return "ocr";
    case SourceKind::hooker: return "hooker";
  }
  return "";
}

const char* state_name(SourceState state) {
  switch (state) {
    case SourceState::disconnected: return "disconnected";
    case SourceState::connecting: return "connecting";
    case SourceState::connected: return "connected";
  }
  return "";
}

json to_json(const CaptureStatus& s) {
  json out = json::object();
  out["running"] = s.running;
  out["luna"] = state_name(s.luna);
  out["textractor"] = state_name(s.textractor);
  out["hooker"] = state_name(s.hooker);
  out["clipboardActive"] = s.clipboard_active;
  // The key is present even without an active source, with null as its value.
  out["activeSource"] = s.active_source ? json(source_name(*s.active_source)) : json(nullptr);
  return out;
}

// --- seams -------------------------------------------------------------------------------------

void set_clock(Clock clock) {
  std::lock_guard lock(seams().mu);
  seams().clock = std::move(clock);
}
void set_event_sink(EventSink sink) {
  std::lock_guard lock(seams().mu);
  seams().sink = std::move(sink);
}
void set_clipboard_reader(ClipboardReader reader) {
  std::lock_guard lock(seams().mu);
  seams().clipboard = std::move(reader);
}
void set_title_source(TitleSource source) {
  std::lock_guard lock(seams().mu);
  seams().title = std::move(source);
}
void set_timings(const Timings& t) {
  std::lock_guard lock(seams().mu);
  seams().timings = t;
}
Timings timings() {
  std::lock_guard lock(seams().mu);
  return seams().timings;
}

// emit_text_captured calls this with the state lock held, so a replacement clock must not call
// functions that take that lock.
steady::time_point detail::now() {
  auto clock = seam(&Seams::clock);
  return clock ? clock() : steady::now();
}

void detail::emit(const std::string& event, const json& payload) {
  auto sink = seam(&Seams::sink);
  if (sink) sink(event, payload);
  else shell::emit(event, payload);
}

ClipboardReader detail::clipboard_reader_seam() { return seam(&Seams::clipboard); }

namespace {
std::optional<std::string> window_title_now() {
  auto source = seam(&Seams::title);
  return source ? source() : foreground_window_title();
}
}  // namespace

// --- the emitter -------------------------------------------------------------------------------

void emit_text_captured(std::string_view text, SourceKind kind,
                        std::optional<std::string> window_title) {
  // Trimming comes before the duplicate check, so lines that differ only in surrounding white
  // space count as the same.
  std::string_view trimmed = trim_unicode_ws(text);
  if (trimmed.empty()) return;
  std::string line(trimmed);
  {
    CaptureState& s = state();
    std::lock_guard lock(s.mu);
    bool hooker = s.hooker == SourceState::connected;
    bool luna = s.luna == SourceState::connected;
    bool textractor = s.textractor == SourceState::connected;
    // A connected better source silences the lesser ones, while ocr and hooker lines pass. The
    // clipboard loop has already looked at the rank, but a source may connect during its read, and
    // this check catches that.
    switch (kind) {
      case SourceKind::luna:
        if (hooker) return;
        break;
      case SourceKind::textractor:
        if (hooker || luna) return;
        break;
      case SourceKind::clipboard:
        if (hooker || luna || textractor) return;
        break;
      case SourceKind::ocr:
      case SourceKind::hooker:
        break;
    }
    // Read under the lock, so that instants from different threads enter stored_order in the order
    // they were taken.
    auto now = detail::now();
    // A line stored at 0 s and let through again at 5 s has two records here, while the map holds
    // 5 s. At 10 s the first record goes and the map entry stays, as the instants differ; at 15 s
    // the second takes the entry with it.
    while (!s.stored_order.empty() && whole_seconds(now, s.stored_order.front().first) >= 10) {
      auto& [instant, old] = s.stored_order.front();
      // A record that a later let-through replaced is only dropped.
      if (auto it = s.recent_texts.find(old); it != s.recent_texts.end() && it->second == instant)
        s.recent_texts.erase(it);
      s.stored_order.pop_front();
    }
    auto it = s.recent_texts.find(line);
    if (it != s.recent_texts.end()) {
      // With fractions cut off, a repeat after 1.9 s is dropped and one after 2.0 s passes. A
      // dropped repeat does not renew the instant, so a line that keeps coming is let through
      // again about every two seconds. The source is not part of the key: the same text from two
      // sources counts as a repeat.
      if (whole_seconds(now, it->second) <= 1) return;
      it->second = now;
    } else {
      s.recent_texts.emplace(line, now);
    }
    // Each instant written to the map needs its record here, renewed ones included; without it the
    // entry would not be pruned.
    s.stored_order.emplace_back(now, line);
  }
  // The title lookup and the event come after the lock is released, so a slow lookup does not hold
  // up other threads. Dropped lines have returned by now and cost no lookup.
  if (!window_title) window_title = window_title_now();
  json payload = json::object();
  payload["text"] = std::move(line);
  payload["source"] = source_name(kind);
  if (window_title) payload["windowTitle"] = std::move(*window_title);
  detail::emit("text-captured", payload);
}

CaptureStatus game_capture_status() {
  CaptureState& s = state();
  std::lock_guard lock(s.mu);
  return status_locked(s);
}

// The snapshot is sent while the lock is still held: two loops reporting at once would otherwise
// deliver their snapshots in either order, and the windows would keep the older state.
void emit_capture_status() {
  CaptureState& s = state();
  std::lock_guard lock(s.mu);
  // The mutex is not recursive: an event sink that asks for the capture status on this thread
  // would deadlock.
  detail::emit("capture-status", to_json(status_locked(s)));
}

void set_source_state(SourceKind kind, SourceState value) {
  {
    CaptureState& s = state();
    std::lock_guard lock(s.mu);
    SourceState* field = source_field(s, kind);
    if (!field) return;
    *field = value;
  }
  // Must stay outside the block above, because emit_capture_status takes the same mutex. Unlike
  // set_clipboard_active, this sends a status even when the value did not change.
  emit_capture_status();
}

void set_clipboard_active(bool active) {
  {
    CaptureState& s = state();
    std::lock_guard lock(s.mu);
    if (s.clipboard_active == active) return;
    s.clipboard_active = active;
  }
  emit_capture_status();
}

// Zero means that none of the three sources is connected, the condition under which the clipboard
// loop reads. The clipboard itself is not counted; otherwise its being active would switch it off
// at the next poll.
int active_source_rank() {
  CaptureState& s = state();
  std::lock_guard lock(s.mu);
  if (s.hooker == SourceState::connected) return 4;
  if (s.luna == SourceState::connected) return 3;
  if (s.textractor == SourceState::connected) return 2;
  return 0;
}

void detail::begin_run(uint64_t run) {
  CaptureState& s = state();
  std::lock_guard lock(s.mu);
  s.run = run;
  s.running = true;
  s.clipboard_active = false;
  s.luna = SourceState::disconnected;
  s.textractor = SourceState::disconnected;
  // The map and the queue are cleared together, since each record in one belongs to an instant in
  // the other. The first line of a new run thus passes even if the previous run has just sent it.
  s.recent_texts.clear();
  s.stored_order.clear();
}

// Sends no status itself and leaves the duplicate memory in place until begin_run clears it.
void detail::end_run() {
  CaptureState& s = state();
  std::lock_guard lock(s.mu);
  s.running = false;
  s.clipboard_active = false;
  s.luna = SourceState::disconnected;
  s.textractor = SourceState::disconnected;
}

void detail::set_source_state_for_run(SourceKind kind, SourceState value, uint64_t run) {
  {
    CaptureState& s = state();
    std::lock_guard lock(s.mu);
    SourceState* field = source_field(s, kind);
    // The run is compared under the same lock as the write, so begin_run cannot slip in between. A
    // task of run 3 that reports after run 4 has begun returns here without sending an event.
    if (!field || s.run != run) return;
    *field = value;
  }
  emit_capture_status();
}

void detail::set_clipboard_active_for_run(bool active, uint64_t run) {
  {
    CaptureState& s = state();
    std::lock_guard lock(s.mu);
    // The clipboard loop reports in every period, so returning on an unchanged value keeps it from
    // sending a status each time.
    if (s.run != run || s.clipboard_active == active) return;
    s.clipboard_active = active;
  }
  emit_capture_status();
}

}  // namespace qrv::capture
