#pragma once
// The OCR session: the worker that sends each settled frame of the watched region to the OCR
// sidecar and turns the recognised lines into captured text with source "ocr" (translated when a
// target is set), its line filter, the translate target, and the session's start and stop.
//
// Threads: each session's worker runs on a thread of its own (it waits on the frame channel and
// on the sidecar), each translation on the blocking pool. start_ocr_session and stop_ocr_session
// block until the old capture thread has ended and the new one has started, so never call them
// on the main thread; the stop ends the old worker's waits at once and does not wait for it.
// set_ocr_translate_target may be called from any thread.
//
// Locks: the capture control and the translate target each have their own mutex, held only to
// copy, store or take a value and never together.
#include <cstdint>
#include <deque>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "screen/ocr_capture.hpp"

namespace qrv::screen {

// --- The line filter (pure) -------------------------------------------------------------------

// Lines at LF (one CR before it dropped), every white-space character removed from each, empty
// lines dropped.
std::vector<std::string> split_ocr_lines(std::string_view text);

using TitleCharCounts = std::unordered_map<char32_t, uint32_t>;
// How often each non-white-space character occurs in the title.
TitleCharCounts title_char_counts(std::string_view title);

// More than five non-white-space characters, of which at least 80 % are the title's (each title
// character matching at most as often as it occurs there).
bool overlaps_window_title(std::string_view line, const TitleCharCounts& title);

using RecentLineSets = std::deque<std::unordered_set<std::string>>;
// Japanese-looking, not in any of the recent recognitions, not mostly the title.
bool ocr_line_filter(const std::string& line, const RecentLineSets& recent, const TitleCharCounts& title);

// --- Session state --------------------------------------------------------------------------

// Absent, "" and exactly "none" clear the target; anything else is stored as it is.
void set_ocr_translate_target(const std::optional<std::string>& target);
std::optional<std::string> ocr_translate_target();

// `ocr-status` {state, engine, lastMs, message}, absent keys left out.
nlohmann::ordered_json ocr_status_json(std::string_view state, const std::optional<std::string>& engine,
                                       std::optional<uint64_t> last_ms = std::nullopt,
                                       const std::optional<std::string>& message = std::nullopt);

// The worker of one session; returns when the channel closes, a frame arrives once the session
// is over, or a stop is requested on `stop` (which also abandons a request waiting for its reply).
// Blocks: run it on a thread of its own.
void ocr_worker(FrameReceiver frames, std::string engine, std::optional<std::string> refine, std::string title,
                uint64_t session, std::stop_token stop = {});

struct OcrSessionArgs {
  int64_t window_id = 0;
  std::optional<OcrRegion> region;
  std::string engine;
  std::optional<std::string> refine_engine;
  std::optional<std::string> translate_target;
};

// The body of `start_ocr_session`: stops what runs, starts the worker and the capture, stores
// the capture's control, emits "capturing". Error: "capture start failed: {}".
VoidResult start_ocr_session(const OcrSessionArgs& args);
// The stop routine (body of `stop_ocr_session`): advances the generation, takes the control out,
// halts its capture and waits for the thread.
void stop_ocr_session();

}  // namespace qrv::screen
