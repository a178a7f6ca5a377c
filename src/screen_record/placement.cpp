/*
 * Works out which seconds of the rolling file and of a sound slice make up one clip. place_clip
 * moves the sound's end from wall-clock time into the file's time, polls until the recording
 * reaches that end or waiting is pointless, then hands the numbers to clip_window, which does the
 * arithmetic alone.
 */
#include "screen_record/placement.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

namespace qrv::screen_record {

namespace {
constexpr const char* kNoOverlap = "the rolling recording holds none of the sound's seconds";
}

Result<ClipWindow> clip_window(double seconds, double sound_end, double sound_seconds, double recorded_end) {
  const double sound_start = sound_end - sound_seconds;
  const double end = std::min(sound_end, recorded_end);
  // A sound that began before the file has a negative start, hence the clamp to 0. With 30 s
  // asked, sound from 5 to 40 and a file reaching 38, the picture starts at 8 and the sound 3 s
  // into its slice.
  const double length = std::min(seconds, end - std::max(sound_start, 0.0));
  if (!(length >= 0.1)) return fail(kNoOverlap);
  const double from = end - length;
  return ClipWindow{from, from - sound_start, length};
}

Result<ClipWindow> place_clip(float seconds, const audio::SliceTiming& sound, const RollingSource& file) {
  using Clock = std::chrono::steady_clock;
  const double sound_end = sound.end - file.origin;  // in the file's time
  // Tested before the wait: a sound that ended before the file began gains no overlap however far
  // the file grows.
  if (sound_end - std::max(sound_end - sound.seconds, 0.0) < 0.1) return fail(kNoOverlap);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  double held = file.recorded().value_or(0);
  while (held < sound_end && Clock::now() < deadline && file.writing()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // A failed read keeps the last known reach.
    held = file.recorded().value_or(held);
  }
  if (held < sound_end)
    std::fprintf(stderr, "[screen_record] the recording reaches %.2f s of the %.2f s the sound does; the clip ends there\n",
                 held, sound_end);
  return clip_window(seconds, sound_end, sound.seconds, held);
}

}  // namespace qrv::screen_record
