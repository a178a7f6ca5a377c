#pragma once
// What the files of the capture room share with each other (private to the room).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "capture/capture.hpp"
#include "platform/x11.hpp"

namespace qrv::capture::detail {

// This thread's own X connection, opened on first use; the open's error when no X server can
// be reached.
Result<platform::x11::Connection*> thread_x11();
// Forgets it after a failure that means the server went away.
void drop_thread_x11();

std::chrono::steady_clock::time_point now();
void emit(const std::string& event, const json& payload);
// The test's clipboard reader (set_clipboard_reader), empty when the real clipboard serves.
ClipboardReader clipboard_reader_seam();

extern std::atomic<uint64_t> g_capture_generation;
extern std::atomic<uint64_t> g_hooker_generation;

// Adds capture's stop to the exit (once); false when the exit has begun.
bool hook_exit();

// A start's reset of the capture state, marking `run` as the current run.
void begin_run(uint64_t run);
// A stop's reset: not running, sources disconnected; the current run stays.
void end_run();
// Writes made by a task of run `run`: they change nothing (and emit nothing) once a newer run
// has started, so a late write of an old run cannot overwrite what the new run reported.
void set_source_state_for_run(SourceKind kind, SourceState state, uint64_t run);
void set_clipboard_active_for_run(bool active, uint64_t run);

}  // namespace qrv::capture::detail

#include <boost/asio/posix/stream_descriptor.hpp>

namespace qrv::capture::detail {

// The stream table's resets by attach (title, saved code, empty table) and by stop (all empty).
void reset_stream_state(std::string title, std::optional<std::string> saved_hookcode);
// Ends the current output reader at once (its host's output may never close by itself).
void cancel_hooker_reader();
// Starts the output reader of attachment `generation` on the runtime.
void spawn_hooker_reader(boost::asio::posix::stream_descriptor out, uint64_t generation);

}  // namespace qrv::capture::detail
