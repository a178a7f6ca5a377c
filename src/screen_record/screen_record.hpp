#pragma once
// The rolling screen recording: one long-lived ffmpeg grabbing the X display (or one monitor
// of it) into a fragmented MP4 work file, quorvilanth_screen.mp4, and clips of its last
// seconds muxed with a WAV.
//
// Threads: start, stop and slice block on ffmpeg and run on the blocking pool; the status never
// blocks and may run on the main thread. The recorder slot's lock is held only briefly; starts
// are serialised by a lock of their own so two cannot each leave a recorder behind, and a stop
// does not wait for that lock but calls the start under way off.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "screen_record/mp4_boxes.hpp"

namespace qrv::screen_record {

struct Region {
  int32_t x = 0, y = 0;
  uint32_t width = 0, height = 0;
};

// The recorder's arguments (after "ffmpeg"): x11grab of `display`, or of `region` of it, at
// 15 frames a second, scaled to 1280 wide, H.264 with a key frame every second (15 frames) so
// the growing file can always be cut up to its last second, fragmented MP4 written through to
// the file at every packet (a quiet screen compresses so well that ffmpeg's buffer would
// otherwise hold back even the file's header for a long time).
std::vector<std::string> recorder_args(const std::string& display, const std::optional<Region>& region,
                                       const std::string& out);
// Where a clip lies: from `picture_from` seconds of the rolling file and `sound_from` seconds of
// the WAV, `length` seconds of both.
struct ClipWindow {
  double picture_from = 0, sound_from = 0, length = 0;
};
// The clip's arguments (after "ffmpeg"): with a window, those seconds of both inputs; without
// one, the last `seconds` of the rolling file with the WAV from its start.
std::vector<std::string> clip_args(float seconds, const std::string& rolling, const std::string& wav,
                                   const std::string& out, const std::optional<ClipWindow>& window = std::nullopt);
// The shortest decimal that reads back as the same float, never in exponent form: 30 -> "30",
// 0.0000001 -> "0.0000001".
std::string plain_float(float v);

// Lists the monitors' regions; the caller supplies it because listing must happen on the main
// thread. The error is replied unchanged.
using MonitorLister = std::function<Result<std::vector<Region>>()>;

// Starts the recorder unless one runs, and returns the rolling file's path. A recorder that
// ends before it has written the file's header is a failure, with ffmpeg's message; so is a
// start that a stop calls off, whose recorder is ended before that stop returns.
Result<std::string> start_screen_recording(std::optional<uint32_t> monitor_index, const MonitorLister& list);
// Sends "q", waits up to 3 s, then terminates; a start under way is called off and waited
// for. Nothing recorded: nothing to do.
VoidResult stop_screen_recording();
// True while a recorder runs; a recorder found to have died is forgotten.
bool screen_recording_status();
// How long a sound slice muxed with the running recording may be: `seconds`, or less when the
// recording holds fewer seconds, so the sound transcribed is the clip's.
float clip_seconds(float seconds);
// Cuts a clip into quorvilanth_capture.mp4 and returns its path. For a loopback slice, the
// picture and the sound are the same seconds on the wall clock: the newest that both the
// slice and the recording hold, at most `seconds`. For any other WAV, the last `seconds` of
// the rolling file with the WAV from its start.
Result<std::string> slice_recording(float seconds, const std::string& audio_wav_path);

}  // namespace qrv::screen_record
