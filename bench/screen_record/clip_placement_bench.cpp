// The clip's placement on a rolling recording of a few hours beside one of a minute: both files
// made by ffmpeg in the recorder's shape (a fragment a second) at a tiny picture size, then
// grown a fragment at a time as the recorder grows its file, each step followed by the
// placement of a 10 s clip ending at the newest second, which reads how far the file reaches.
// Printed: the median placement on each, their ratio (the goal: the same time), the first
// placement on each (which reads the file from its start once) and, for comparison, one read
// of the whole file from its start, the cost every 50 ms poll had when nothing was read on.
// Run: build/bench/screen_record/qrv_clip_placement_bench [hours=3] [steps=200]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/process.hpp"
#include "screen_record/mp4_boxes.hpp"
#include "screen_record/placement.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace qrv::screen_record;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double load_average() {
  double l = 0;
  std::ifstream("/proc/loadavg") >> l;
  return l;
}

struct Result_ {
  double first_ms = 0, poll_ms = 0, whole_ms = 0;
  size_t fragments = 0;
};

// Where each fragment (moof and its mdat) ends, by the file's top-level boxes.
std::vector<size_t> fragment_ends(const std::string& bytes) {
  std::vector<size_t> ends;
  for (size_t at = 0; at + 8 <= bytes.size();) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    const size_t size = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | p[3];
    if (size < 8 || at + size > bytes.size()) break;
    if (bytes.compare(at + 4, 4, "mdat") == 0) ends.push_back(at + size);
    at += size;
  }
  return ends;
}

bool measure(const fs::path& dir, double seconds, int steps, Result_& out) {
  const fs::path made = dir / "made.mp4", growing = dir / "growing.mp4";
  auto r = qrv::platform::run_capture(
      {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
       "color=c=gray:size=16x16:rate=1:duration=" + std::to_string(seconds), "-c:v", "libx264", "-preset", "ultrafast",
       "-g", "1", "-movflags", "+frag_keyframe+empty_moov+default_base_moof", made.string()},
      qrv::platform::inherited_environment(), "", std::chrono::minutes(30));
  if (!r || !r->status.success()) {
    std::fprintf(stderr, "ffmpeg: %s\n", r ? r->err.c_str() : r.error().c_str());
    return false;
  }
  std::string bytes;
  {
    std::ifstream in(made, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  const auto ends = fragment_ends(bytes);
  if (ends.size() < static_cast<size_t>(steps) + 2) return false;
  out.fragments = ends.size();
  size_t have = ends[ends.size() - steps - 1];
  std::ofstream(growing, std::ios::binary | std::ios::trunc) << bytes.substr(0, have);

  GrowingMp4 reader;
  RollingSource file{0, [&] { return reader.length(growing.string()); }, [] { return false; }};
  auto place = [&](double end) {
    auto w = place_clip(10.0f, qrv::audio::SliceTiming{end, 30}, file);
    if (!w) std::fprintf(stderr, "placement: %s\n", w.error().c_str());
  };
  auto t0 = Clock::now();
  place(static_cast<double>(ends.size() - steps - 1));
  out.first_ms = ms_since(t0);
  std::vector<double> polls;
  for (size_t i = ends.size() - steps; i < ends.size(); ++i) {
    std::ofstream(growing, std::ios::binary | std::ios::app) << bytes.substr(have, ends[i] - have);
    have = ends[i];
    t0 = Clock::now();
    place(static_cast<double>(i + 1) - 0.5);
    polls.push_back(ms_since(t0));
  }
  out.poll_ms = median(polls);
  std::vector<double> whole;
  for (int i = 0; i < 5; ++i) {
    t0 = Clock::now();
    (void)fragmented_length(growing.string());
    whole.push_back(ms_since(t0));
  }
  out.whole_ms = median(whole);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const double hours = argc > 1 ? std::atof(argv[1]) : 3;
  const int steps = argc > 2 ? std::atoi(argv[2]) : 200;
  std::string tmpl = (fs::temp_directory_path() / "qrv_placement_bench_XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path dir = tmpl;
  const double load = load_average();
  Result_ minute, long_;
  const bool ok = measure(dir, 60 + steps, steps, minute) && measure(dir, hours * 3600, steps, long_);
  fs::remove_all(dir);
  if (!ok) return 1;
  std::printf("load %.1f -> %.1f\n", load, load_average());
  std::printf("%-22s %10s %14s %16s\n", "file", "fragments", "placement ms", "first one ms");
  std::printf("%-22s %10zu %14.4f %16.3f\n", "a minute", minute.fragments, minute.poll_ms, minute.first_ms);
  std::printf("%-22s %10zu %14.4f %16.3f\n", (std::to_string(hours).substr(0, 4) + " hours").c_str(), long_.fragments,
              long_.poll_ms, long_.first_ms);
  std::printf("ratio of placements, hours / minute: %.2f\n", long_.poll_ms / minute.poll_ms);
  std::printf("a read from the start, as each poll was: %.3f ms (a minute), %.3f ms (hours)\n", minute.whole_ms,
              long_.whole_ms);
  return 0;
}
