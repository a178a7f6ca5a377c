// The loopback slice's work on 30 s of 48 kHz stereo (mono mix and resampling to 16 kHz read
// out of a full ring, peak normalisation, the 16-bit WAV written to a file by the slice's own
// writer) beside sox doing the same mix, resample and normalisation of the same sound from a
// WAV file. Prints medians and the ratio sox / ours.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "audio/dsp.hpp"
#include "audio/loopback.hpp"
#include "platform/process.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::atoi(argv[1]) : 9;
  const uint32_t rate = 48000;
  const uint16_t channels = 2;
  const size_t frames = rate * 30;

  std::string tmpl = (fs::temp_directory_path() / "qrv_slice_bench_XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  fs::path dir = tmpl;

  // Speech-like test sound: two tones with a slow envelope, different on each channel.
  std::vector<float> interleaved(frames * channels);
  for (size_t i = 0; i < frames; ++i) {
    double t = static_cast<double>(i) / rate;
    double env = 0.3 + 0.2 * std::sin(2 * M_PI * 0.5 * t);
    interleaved[2 * i] = static_cast<float>(env * std::sin(2 * M_PI * 220 * t));
    interleaved[2 * i + 1] = static_cast<float>(env * std::sin(2 * M_PI * 330 * t));
  }
  qrv::audio::SampleRing ring(interleaved.size() * 2);
  ring.push(std::span<const float>(interleaved), interleaved.size(), [](float x) { return x; });

  // The same sound as a 32-bit float WAV for sox.
  {
    std::string h = "RIFF";
    auto u32 = [&](uint32_t v) { h.append(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { h.append(reinterpret_cast<const char*>(&v), 2); };
    const uint32_t data = static_cast<uint32_t>(interleaved.size() * 4);
    u32(36 + data);
    h += "WAVEfmt ";
    u32(16); u16(3); u16(channels); u32(rate); u32(rate * channels * 4); u16(channels * 4); u16(32);
    h += "data";
    u32(data);
    std::ofstream out(dir / "in.wav", std::ios::binary);
    out << h;
    out.write(reinterpret_cast<const char*>(interleaved.data()), data);
  }

  std::vector<double> ours, sox;
  for (int r = 0; r < reps; ++r) {
    auto t0 = Clock::now();
    size_t taken = 0;
    std::vector<float> clip = ring.newest_mono_16k(frames * channels, channels, rate, taken);
    qrv::audio::normalize_peak(clip);
    if (auto w = qrv::audio::write_clip((dir / "ours.wav").string(), clip); !w) {
      std::fprintf(stderr, "%s\n", w.error().c_str());
      fs::remove_all(dir);
      return 1;
    }
    ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());

    t0 = Clock::now();
    auto run = qrv::platform::run_capture(
        {"sox", (dir / "in.wav").string(), "-b", "16", (dir / "sox.wav").string(), "remix", "1,2", "rate", "-q",
         "16000", "norm", "-1"},
        qrv::platform::inherited_environment(), "", std::chrono::minutes(2));
    if (!run || !run->status.success()) {
      std::fprintf(stderr, "sox failed: %s\n", run ? run->err.c_str() : run.error().c_str());
      fs::remove_all(dir);
      return 1;
    }
    sox.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  fs::remove_all(dir);
  double o = median(ours), s = median(sox);
  std::printf("slice of 30 s 48 kHz stereo: ours %.2f ms, sox %.2f ms (median of %d); sox/ours = %.1fx (goal >= 10x)\n",
              o, s, reps, s / o);
  return 0;
}
