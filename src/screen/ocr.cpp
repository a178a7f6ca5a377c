#include "screen/ocr.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <memory>
#include <thread>
#include <cstdio>
#include <mutex>

#include <openssl/evp.h>

#include "capture/capture.hpp"
#include "common/strings.hpp"
#include "platform/runtime.hpp"
#include "platform/x11.hpp"
#include "screen/screen_events.hpp"
#include "sidecar/ocr_client.hpp"
#include "sidecar/waiting_threads.hpp"
#include "translation/translation.hpp"

namespace qrv::screen {
using ojson = nlohmann::ordered_json;

// --- The line filter -------------------------------------------------------------------------

namespace {
// Calls fn(character, its bytes) for each character of UTF-8 text.
template <class Fn>
void for_each_char(std::string_view s, Fn&& fn) {
  for (size_t i = 0; i < s.size();) {
    char32_t c = 0;
    size_t n = utf8_next(s, i, &c);
    fn(c, s.substr(i, n));
    i += n;
  }
}
}  // namespace

std::vector<std::string> split_ocr_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    std::string_view raw = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    start = lf == std::string_view::npos ? text.size() : lf + 1;
    // White space goes wherever it stands (a CR before the LF included): engines put spaces
    // between the characters of Japanese lines.
    std::string line;
    for_each_char(raw, [&](char32_t c, std::string_view bytes) {
      if (!is_unicode_ws(c)) line.append(bytes);
    });
    if (!line.empty()) lines.push_back(std::move(line));
  }
  return lines;
}

TitleCharCounts title_char_counts(std::string_view title) {
  TitleCharCounts counts;
  for_each_char(title, [&](char32_t c, std::string_view) {
    if (!is_unicode_ws(c)) ++counts[c];
  });
  return counts;
}

bool overlaps_window_title(std::string_view line, const TitleCharCounts& title) {
  std::u32string chars;
  for_each_char(line, [&](char32_t c, std::string_view) {
    if (!is_unicode_ws(c)) chars.push_back(c);
  });
  if (chars.size() <= 5) return false;
  TitleCharCounts left = title;
  size_t matches = 0;
  for (char32_t c : chars) {
    auto it = left.find(c);
    if (it != left.end() && it->second > 0) {
      --it->second;
      ++matches;
    }
  }
  return static_cast<float>(matches) / static_cast<float>(chars.size()) >= 0.8f;
}

bool ocr_line_filter(const std::string& line, const RecentLineSets& recent, const TitleCharCounts& title) {
  if (!capture::is_cjk_text(line)) return false;
  for (const auto& set : recent)
    if (set.contains(line)) return false;
  return !overlaps_window_title(line, title);
}

// --- Translate target and status ---------------------------------------------------------------

namespace {

struct TranslateTarget {
  std::mutex mu;
  std::optional<std::string> value;
};
TranslateTarget& translate_target() {
  static auto* t = new TranslateTarget;
  return *t;
}

struct ControlSlot {
  std::mutex mu;
  std::optional<OcrCaptureControl> control;
};
ControlSlot& ocr_capture_control() {
  static auto* c = new ControlSlot;
  return *c;
}

// Each session's worker runs on a thread of its own, so its waits (for a frame, for the sidecar's
// reply, up to the reply limit) hold none of the threads that other commands share. A stop asks
// it to end, which ends either wait at once; a worker still busy writing to a sidecar that does
// not read is joined by a later start or stop once it has finished.
sidecar::WaitingThreads& ocr_workers() {
  static auto* w = new sidecar::WaitingThreads;  // leaked: a worker may still run while statics go at exit
  return *w;
}

void stop_workers() { ocr_workers().stop_all(); }

void start_worker(FrameReceiver frames, std::string engine, std::optional<std::string> refine, std::string title,
                  uint64_t session) {
  ocr_workers().start("ocr worker", [frames = std::move(frames), engine = std::move(engine), refine = std::move(refine),
                                     title = std::move(title), session](std::stop_token stop) mutable {
    ocr_worker(std::move(frames), std::move(engine), std::move(refine), std::move(title), session, stop);
  });
}

std::string base64(const std::vector<uint8_t>& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

void emit_status(ojson status) { emit_event("ocr-status", status); }

void translate_ocr_text(const translation::TranslateRequest& request, const std::string& text) {
  auto result = translation::translate_with_fallback(request);
  if (!result) {
    std::fprintf(stderr, "OCR translation failed: %s\n", result.error().c_str());
    return;
  }
  auto payload = translation::make_translated_text(text, *result);
  if (!payload.translation.empty()) emit_event("text-translated", translation::to_json(payload));
}

// The window's title as its owner set it; empty when it cannot be read.
std::string read_window_title(int64_t window_id) {
  if (window_id <= 0) return {};
  auto conn = platform::x11::Connection::open();
  if (!conn) return {};
  auto title = conn->title(static_cast<platform::x11::WindowId>(window_id));
  return title && is_valid_utf8(*title) ? *title : std::string();
}

}  // namespace

void set_ocr_translate_target(const std::optional<std::string>& target) {
  std::optional<std::string> value;
  if (target && !target->empty() && *target != "none") value = *target;
  std::lock_guard lock(translate_target().mu);
  translate_target().value = std::move(value);
}

std::optional<std::string> ocr_translate_target() {
  std::lock_guard lock(translate_target().mu);
  return translate_target().value;
}

ojson ocr_status_json(std::string_view state, const std::optional<std::string>& engine,
                      std::optional<uint64_t> last_ms, const std::optional<std::string>& message) {
  ojson out = ojson::object();
  out["state"] = state;
  if (engine) out["engine"] = *engine;
  if (last_ms) out["lastMs"] = *last_ms;
  if (message) out["message"] = *message;
  return out;
}

// --- The worker ------------------------------------------------------------------------------

void ocr_worker(FrameReceiver frames, std::string engine, std::optional<std::string> refine, std::string title,
                uint64_t session, std::stop_token stop) {
  const TitleCharCounts counts = title_char_counts(title);
  RecentLineSets recent_line_sets;
  std::string last_ocr_text;
  std::deque<std::string> recent_ocr_texts;
  for (;;) {
    auto frame = frames.receive(stop);
    if (!frame) return;
    if (ocr_generation().load() != session) return;
    emit_status(ocr_status_json("ocr", engine));
    std::string image = base64(*frame);
    auto started = std::chrono::steady_clock::now();
    auto text = sidecar::sidecar_ocr(engine, image, refine, stop);
    // A stopped session's answer, late or abandoned, is nobody's any more.
    if (stop.stop_requested()) return;
    if (!text) {
      emit_status(ocr_status_json("error", engine, std::nullopt, text.error()));
      continue;
    }
    auto lines = split_ocr_lines(text->value_or(""));
    std::vector<std::string> kept;
    for (const auto& line : lines)
      if (ocr_line_filter(line, recent_line_sets, counts)) kept.push_back(line);
    recent_line_sets.emplace_back(lines.begin(), lines.end());
    if (recent_line_sets.size() > 5) recent_line_sets.pop_front();

    std::string joined;
    for (size_t i = 0; i < kept.size(); ++i) {
      if (i > 0) joined += '\n';
      joined += kept[i];
    }
    auto last_ms = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    emit_status(ocr_status_json("capturing", engine, last_ms));
    if (joined.empty() || joined == last_ocr_text) continue;
    last_ocr_text = joined;
    capture::emit_text_captured(joined, capture::SourceKind::ocr, title);

    auto target = ocr_translate_target();
    if (!target) continue;
    translation::TranslateRequest request;
    request.lines = kept;
    request.source_lang = "auto";
    request.target_lang = *target;
    if (!recent_ocr_texts.empty()) request.context.emplace(recent_ocr_texts.begin(), recent_ocr_texts.end());
    request.mode = translation::TranslationMode::Quick;
    platform::spawn_blocking([request = std::move(request), joined] { translate_ocr_text(request, joined); });
    recent_ocr_texts.push_back(joined);
    if (recent_ocr_texts.size() > 3) recent_ocr_texts.pop_front();
  }
}

// --- The session -------------------------------------------------------------------------------

void stop_ocr_session() {
  ocr_generation().fetch_add(1);
  stop_workers();
  std::optional<OcrCaptureControl> taken;
  {
    ControlSlot& slot = ocr_capture_control();
    std::lock_guard lock(slot.mu);
    taken.swap(slot.control);
  }
  // Once the thread has ended, dropping the control closes the frame channel, so a worker
  // waiting for a frame ends too.
  if (taken) taken->halt_and_join();
}

VoidResult start_ocr_session(const OcrSessionArgs& args) {
  // At the exit the session, its capture thread and its workers end before the child processes
  // (the sidecar a worker waits on) are ended.
  static const bool hooked = platform::add_exit_hook(platform::ExitStage::producers, "ocr", [] {
    stop_ocr_session();
    ocr_workers().stop_and_join_all();
  });
  if (!hooked || platform::program_ending()) return fail("the program is ending");
  stop_ocr_session();
  const uint64_t session = ocr_generation().fetch_add(1) + 1;
  std::optional<std::string> refine = args.refine_engine;
  if (refine && (refine->empty() || *refine == "none" || *refine == args.engine)) refine.reset();
  set_ocr_translate_target(args.translate_target);
  std::string title = read_window_title(args.window_id);

  auto [frames_out, frames_in] = make_frame_channel();
  start_worker(std::move(frames_in), args.engine, refine, title, session);
  auto control = start_ocr_capture(args.window_id, args.region, session, std::move(frames_out));
  if (!control) return fail("capture start failed: " + control.error());

  // The capture hands nothing to its handler until it is let go below, so "capturing" comes
  // before any status of the capture's own (a region that does not fit the first frame).
  auto frames_gate = control->gate();
  std::optional<OcrCaptureControl> older;
  {
    ControlSlot& slot = ocr_capture_control();
    std::lock_guard lock(slot.mu);
    older.swap(slot.control);
    slot.control.emplace(std::move(*control));
  }
  // Left by a start that ran at the same time: its session is stale already; it is halted and
  // joined here, outside the slot's lock.
  if (older) older->halt_and_join();
  // An exit that began meanwhile may have run its stop before this session was in the slot.
  if (platform::program_ending()) {
    stop_ocr_session();
    return fail("the program is ending");
  }
  emit_status(ocr_status_json("capturing", args.engine));
  frames_gate();
  return {};
}

}  // namespace qrv::screen
