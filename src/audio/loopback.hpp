#pragma once
// The loopback capture: the last 30 seconds of what the computer plays (the default sink's
// monitor, through PulseAudio or PipeWire's pulse server), kept in a ring, and the clip of its
// newest seconds as a normalised 16 kHz WAV.
//
// Threads: the commands run on the main thread, one at a time. Each capture has one thread,
// "audio-loopback", that opens the stream, reads blocks into the ring and destroys the stream
// once its running flag is cleared; it polls the flag at least every 100 ms. Locks: the state
// lock, and inside it (only while a status is built) the ring's lock; the audio thread takes
// only the ring's lock.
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

// Starts the capture unless one runs (then only its status); waits up to 3 s for the stream.
// Thread rule: main thread (blocks it while the stream opens).
Result<LoopbackStatus> start_loopback();
// Forgets the session and tells its thread to end; does not wait. Thread rule: main thread.
VoidResult stop_loopback();
Result<LoopbackStatus> loopback_status();
// Where a slice goes. A transcription runs for minutes and then muxes its WAV into the clip,
// so it gets a file of its own that a card's or a replay's slice taken meanwhile cannot replace.
enum class SliceFile { Shared, Transcription };

// Writes the newest `seconds` (0 < seconds <= 30) as quorvilanth_loopback.wav (Shared) or
// quorvilanth_loopback_transcription.wav in the work directory and returns its path.
// Thread rule: main thread.
Result<std::string> slice_loopback(float seconds, SliceFile file = SliceFile::Shared);

// Writes the samples as the slice's 16-bit mono 16 kHz WAV at `path`, created 0600 if missing,
// never through a symbolic link, replacing what the file held. The failure texts are the
// slice's. Thread rule: any thread.
VoidResult write_clip(const std::string& path, std::span<const float> samples);

// Ends every capture thread and joins it; for the exit hook and tests. Thread rule: any thread
// but the audio ones.
void shutdown_loopback();

}  // namespace qrv::audio
