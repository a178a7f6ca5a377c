#pragma once
// Where a clip lies in the rolling recording and in a loopback slice when both can be placed on
// the wall clock: the slice ends at a known moment, and the recorder that wrote the file said
// when its first frame was grabbed.
// Thread rule: any thread; place_clip blocks (up to ten seconds) and so never runs on the main
// thread.
#include <functional>
#include <optional>

#include "audio/loopback.hpp"
#include "common/result.hpp"
#include "screen_record/screen_record.hpp"

namespace qrv::screen_record {

// In the rolling file's seconds (its first frame is 0): the clip ends where the earlier of the
// sound and the recording ends and runs back `seconds`, but not before the sound's start nor
// the file's; less than a tenth of a second that both hold is a failure.
Result<ClipWindow> clip_window(double seconds, double sound_end, double sound_seconds, double recorded_end);

// What placing a clip needs of the rolling file.
struct RollingSource {
  double origin = 0;                                  // wall-clock seconds of the file's time 0
  std::function<std::optional<double>()> recorded;    // how far the file reaches now
  std::function<bool()> writing;                      // true while its recorder still runs
};

// The window of `seconds` at most of the sound and the file. The recorder writes a fragment a
// second and its encoder runs some frames behind (seconds, on a busy machine), so while it
// still runs the placement waits, ten seconds at most, until the file reaches the sound's end.
Result<ClipWindow> place_clip(float seconds, const audio::SliceTiming& sound, const RollingSource& file);

}  // namespace qrv::screen_record
