#pragma once
// The OCR sidecar: one long-lived outside Python process (python/ocr_sidecar.py) that reads one
// JSON request per line on its standard input and answers each with one JSON line carrying the
// request's `id`. Every other JSON line it writes is passed to the windows as
// `ocr-sidecar-status`. One sidecar serves the whole process; the first request starts it.
//
// Threads: every call here may come from any thread but the GTK main one (sidecar_request_async
// from that one too). sidecar_request, start_sidecar and stop_sidecar block (for the start, the
// reply, the polite stop): the dispatcher runs the start and the stop on the blocking pool, and
// the OCR worker waits on a thread of its own. A request's wait holds no thread: its line is
// written, and its reply read, by coroutines on the async runtime, and its reply limit is a
// timer there. When the output ends the reader fails every waiting request and reaps the
// process.
//
// Locks: the sidecar slot, then (inside it only) the pending map of the sidecar in the slot,
// then a waiter's own. The slot is held for a start and for queueing a line, never for a write
// or a wait. The reader takes the pending map's lock alone.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/line_splitter.hpp"
#include "common/result.hpp"

namespace qrv::sidecar {

// --- Pure parts of the line protocol ---------------------------------------------------------

// The request with its `id` set to `id` (a null request becomes {"id": id}), written as compact
// JSON with every object's keys in byte order, UTF-8 as it is, followed by LF. A request that
// is neither an object nor null is refused.
Result<std::string> sidecar_request_line(const nlohmann::ordered_json& request, uint64_t id);

// What one output line of the sidecar is.
struct SidecarLine {
  enum class Kind { ignored, reply, status };
  Kind kind = Kind::ignored;
  uint64_t id = 0;  // reply only
  nlohmann::ordered_json value;
};
// A reply is an object whose `id` is a non-negative integer that fits 64 bits; any other line
// that is exactly one JSON value is a status; the rest (empty, plain text, trailing characters,
// invalid UTF-8) is ignored.
SidecarLine classify_sidecar_line(std::string_view line);

// Longest output line the reader keeps (16 MiB, a request's whole PNG many times over). A longer
// one is dropped, and never held in full, so a sidecar writing without line breaks cannot make
// this program grow without bound.
inline constexpr size_t kMaxSidecarLine = kMaxOutputLine;

// The sidecar's output lines, each at most kMaxSidecarLine bytes.
using SidecarLineSplitter = BoundedLineSplitter;

// The text of an OCR reply: absent when `text` is missing or null; the reply's `error` as the
// failure; a `text`, `error`, `confidence` or `time_ms` of the wrong type fails with the JSON
// reader's reason ("invalid type: floating point `12.5`, expected u64").
Result<std::optional<std::string>> read_ocr_response(const nlohmann::ordered_json& reply);

// --- The sidecar -----------------------------------------------------------------------------

// Where the sidecar's standard error goes (emptied at each start): ocr_log_path().
Result<std::filesystem::path> sidecar_log_path();

// Status lines go to every window as `ocr-sidecar-status` through the shell's event channel, or
// to a test's sink while one is installed; an empty sink puts the shell back.
using EventSink = std::function<void(const std::string& event, const nlohmann::ordered_json& payload)>;
void set_event_sink(EventSink sink);

// The error of every request that waits while the sidecar writes a line longer than
// kMaxSidecarLine: that line is dropped, and it may have been any of their replies.
inline constexpr const char* kSidecarReplyTooLong = "the OCR sidecar wrote a line longer than 16 MiB, which was dropped";

// The error of a request whose caller stopped waiting for it.
inline constexpr const char* kSidecarRequestAbandoned = "OCR request abandoned";

// Sends one request and waits for its reply (the whole reply object). Starts the sidecar when
// none runs, or when the one in the slot has ended its output. A stop requested on `stop` ends
// the wait at once with kSidecarRequestAbandoned; the id is then forgotten, so its reply, when
// it comes, is dropped. Errors: the start's, "sidecar write failed: {}", "OCR request timed
// out", "OCR sidecar exited — check {log path}", kSidecarReplyTooLong.
Result<nlohmann::ordered_json> sidecar_request(const nlohmann::ordered_json& request, std::stop_token stop = {});

// The same request answered through `done`; its wait, up to the reply limit, holds no thread.
// The exit answers every request still waiting with kSidecarRequestAbandoned, and once it is
// under way a request fails at once with "the program is ending".
void sidecar_request_async(nlohmann::ordered_json request, std::function<void(Result<nlohmann::ordered_json>)> done);

// One OCR request {cmd "ocr", engine, image_b64, refine when given}; the recognised text.
Result<std::optional<std::string>> sidecar_ocr(const std::string& engine, const std::string& image_b64,
                                               const std::optional<std::string>& refine, std::stop_token stop = {});

// Starts the sidecar unless one runs (one whose output has ended counts as gone and is ended).
VoidResult start_sidecar();
// Writes {"cmd":"shutdown"}, waits up to 2 s for the process to end, then kills and reaps it.
// A line that is still being written (to a sidecar that does not read) is given up at once,
// and the sidecar killed without the polite line. Never fails; does nothing when no sidecar is
// known.
void stop_sidecar();

// For tests: the reply time limit (300 s) and how long a write may make no progress before it
// counts as failed (30 s); zero restores the default.
void set_sidecar_time_limits(std::chrono::milliseconds reply, std::chrono::milliseconds write_stall);
// For tests: the pid of the sidecar in the slot, -1 when none.
int sidecar_pid();

}  // namespace qrv::sidecar
