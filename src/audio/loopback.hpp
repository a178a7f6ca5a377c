#pragma once
// The loopback capture: the last 30 seconds of what the computer plays (the default sink's
// monitor, through PulseAudio or PipeWire's pulse server), kept in a ring, and the clip of its
// newest seconds as a normalised 16 kHz WAV.
//
// Threads: the commands are called from the main thread and never wait there for the sound
// server. Each capture has one thread, "audio-loopback", that talks to the server (asking for
// the default output, opening the stream, reading blocks into the ring), answers the start
// within 3 seconds, and tears the stream down once its running flag is cleared; it sees the
// flag within 100 ms whether or not the server answers. A server lost mid-capture ends the
// capture. Locks: the state lock, and inside it (only while a status is built) the ring's lock;
// the audio thread takes the ring's lock, or the state lock alone. No answer to a start is
// given while a lock is held.
#include <functional>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace qrv::audio {

struct LoopbackStatus {
  bool running = false;
  std::optional<std::string> device_name;
  std::optional<uint32_t> sample_rate;
  std::optional<uint16_t> channels;
  std::optional<float> buffered_seconds;
  std::optional<uint64_t> stream_errors;
  std::optional<uint64_t> slow_callbacks;
};

// All seven keys in order, absent values as null; buffered_seconds as the shortest decimal
// that reads back as the same float.
nlohmann::ordered_json to_json(const LoopbackStatus& s);

using StartReply = std::function<void(Result<LoopbackStatus>)>;

// Starts the capture unless one runs (then `reply` gets its status at once, on the calling
// thread) or one is starting (then `reply` gets that start's outcome). Otherwise the capture
// thread answers, within 3 s: the new status, or the failure ("audio thread init timed out"
// when the server has not answered by then). `reply` runs exactly once and with no lock held.
// Thread rule: any thread but the audio ones; never blocks on the server.
void start_loopback(StartReply reply);
// The same, waiting for the answer. Thread rule: not the main thread.
Result<LoopbackStatus> start_loopback();
// Forgets the session and tells its thread to end; does not wait. A start still waiting for
// the server is called off: its callers get the status of no capture. Thread rule: any thread
// but the audio ones.
VoidResult stop_loopback();
Result<LoopbackStatus> loopback_status();
// Where a slice goes. A transcription runs for minutes and then muxes its WAV into the clip,
// so it gets a file of its own that a card's or a replay's slice taken meanwhile cannot replace.
enum class SliceFile { Shared, Transcription };

// Writes the newest `seconds` (0 < seconds <= 30) as quorvilanth_loopback.wav (Shared) or
// quorvilanth_loopback_transcription.wav in the work directory and returns its path.
// Thread rule: main thread.
Result<std::string> slice_loopback(float seconds, SliceFile file = SliceFile::Shared);

// When the sound of a slice file ended (wall-clock seconds since the epoch, the moment its
// newest sample was taken from the ring) and how many seconds it holds; none for a file that
// is not a slice as this process last wrote it. Thread rule: any thread.
struct SliceTiming {
  double end = 0;
  double seconds = 0;
};
std::optional<SliceTiming> slice_timing(const std::string& path);

// Writes the samples as the slice's 16-bit mono 16 kHz WAV at `path`, created 0600 if missing,
// never through a symbolic link, replacing what the file held. The failure texts are the
// slice's. Thread rule: any thread.
VoidResult write_clip(const std::string& path, std::span<const float> samples);

// Ends every capture thread and joins it, within about 100 ms however the server behaves; for
// the exit hook and tests. Thread rule: any thread but the audio ones.
void shutdown_loopback();

}  // namespace qrv::audio
