// The rolling recording and its clips: real ffmpeg x11grab of an Xvfb display this test starts
// and ends by its process id.
#include <cstdlib>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "platform/work_dir.hpp"
#include "screen_record/placement.hpp"
#include "screen_record/screen_record.hpp"
#include "../support/eventually.hpp"
#include "../support/temp_profile.hpp"

namespace fs = std::filesystem;
using namespace qrv;
using namespace qrv::screen_record;

namespace {

platform::Captured run(std::vector<std::string> argv) {
  auto r = platform::run_capture(std::move(argv), platform::inherited_environment(), "", std::chrono::minutes(5));
  EXPECT_TRUE(r) << r.error();
  return r ? *r : platform::Captured{};
}

double stream_duration(const std::string& file, const char* sel) {
  // Decoded to the end: the packet timestamps of that stream, not the container's guess.
  auto r = run({"ffprobe", "-v", "error", "-select_streams", sel, "-show_entries", "packet=pts_time,duration_time",
                "-of", "csv=p=0", file});
  double last_end = 0;
  size_t pos = 0;
  while (pos < r.out.size()) {
    size_t nl = r.out.find('\n', pos);
    std::string line = r.out.substr(pos, nl - pos);
    pos = nl == std::string::npos ? r.out.size() : nl + 1;
    size_t comma = line.find(',');
    if (comma == std::string::npos) continue;
    last_end = std::max(last_end, std::atof(line.c_str()) + std::atof(line.c_str() + comma + 1));
  }
  return last_end;
}

TEST(RecordingArgs, Table) {
  using V = std::vector<std::string>;
  V tail{"-vf", "scale=1280:-2", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-b:v", "1500k",
         "-g", "15", "-an", "-flush_packets", "1", "-movflags", "+frag_keyframe+empty_moov+default_base_moof", "/w/quorvilanth_screen.mp4"};
  V whole{"-y", "-loglevel", "level+info", "-nostats", "-f", "x11grab", "-framerate", "15", "-i", ":5"};
  whole.insert(whole.end(), tail.begin(), tail.end());
  EXPECT_EQ(recorder_args(":5", std::nullopt, "/w/quorvilanth_screen.mp4"), whole);
  V one{"-y", "-loglevel", "level+info", "-nostats", "-f", "x11grab", "-framerate", "15", "-video_size", "1920x1080",
        "-i", ":5+1920,0"};
  one.insert(one.end(), tail.begin(), tail.end());
  EXPECT_EQ(recorder_args(":5", Region{1920, 0, 1920, 1080}, "/w/quorvilanth_screen.mp4"), one);
  EXPECT_EQ(clip_args(2.5f, "/w/s.mp4", "/w/a.wav", "/w/c.mp4"),
            (V{"-nostdin", "-y", "-loglevel", "error", "-sseof", "-2.5", "-i", "/w/s.mp4", "-i", "/w/a.wav", "-map",
               "0:v:0", "-map", "1:a:0", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a",
               "aac", "-b:a", "128k", "-shortest", "-movflags", "+faststart", "/w/c.mp4"}));
  // Placed on the wall clock: the same seconds of both inputs.
  EXPECT_EQ(clip_args(30.0f, "/w/s.mp4", "/w/a.wav", "/w/c.mp4", ClipWindow{4.25, 14.5, 15.5}),
            (V{"-nostdin", "-y", "-loglevel", "error", "-ss", "4.250", "-i", "/w/s.mp4", "-ss", "14.500", "-i",
               "/w/a.wav", "-map", "0:v:0", "-map", "1:a:0", "-t", "15.500", "-c:v", "libx264", "-preset", "ultrafast",
               "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k", "-shortest", "-movflags", "+faststart",
               "/w/c.mp4"}));
  struct {
    float v;
    const char* text;
  } floats[] = {{30.0f, "30"}, {2.5f, "2.5"}, {0.1f, "0.1"}, {0.0000001f, "0.0000001"}, {3.0f, "3"}};
  for (auto f : floats) EXPECT_EQ(plain_float(f.v), f.text);
}

// The clip's window on the wall clock, in the rolling file's seconds: it ends where the earlier
// of sound and recording ends and runs back the asked length, not before either begins.
TEST(ClipWindow, EndsWhereTheEarlierEndsAndRunsBackTheAskedLength) {
  struct {
    const char* name;
    double seconds, sound_end, sound_seconds, recorded;
    ClipWindow want;
  } cases[] = {
      {"recording ends first", 10, 100, 30, 95, {85, 15, 10}},
      {"sound ends first", 10, 100, 30, 120, {90, 20, 10}},
      {"both end together", 10, 100, 30, 100, {90, 20, 10}},
      {"the sound is shorter than asked", 10, 100, 4, 120, {96, 0, 4}},
      {"the recording ends soon after the sound begins", 10, 100, 30, 73, {70, 0, 3}},
      {"the sound began before the recording", 10, 4, 7, 50, {0, 3, 4}},
  };
  for (const auto& c : cases) {
    auto w = clip_window(c.seconds, c.sound_end, c.sound_seconds, c.recorded);
    ASSERT_TRUE(w) << c.name << ": " << w.error();
    EXPECT_DOUBLE_EQ(w->picture_from, c.want.picture_from) << c.name;
    EXPECT_DOUBLE_EQ(w->sound_from, c.want.sound_from) << c.name;
    EXPECT_DOUBLE_EQ(w->length, c.want.length) << c.name;
  }
  for (double recorded : {60.0, 70.0, 70.05})
    EXPECT_EQ(clip_window(10, 100, 30, recorded).error(), "the rolling recording holds none of the sound's seconds")
        << recorded;
  EXPECT_FALSE(clip_window(10, -1, 5, 50)) << "a sound that ended before the recording began";
}

// A fragmented MP4 made here of five one-second fragments, and where its top-level boxes lie.
struct Fragmented {
  fs::path file;
  std::string bytes;
  struct Box {
    std::string type;
    size_t at, size;
  };
  std::vector<Box> boxes;
};

Fragmented make_fragmented(const fs::path& dir) {
  Fragmented f{dir / "five.mp4", {}, {}};
  auto made = run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=15:duration=5",
                   "-c:v", "libx264", "-preset", "ultrafast", "-g", "15", "-movflags",
                   "+frag_keyframe+empty_moov+default_base_moof", f.file.string()});
  EXPECT_TRUE(made.status.success()) << made.err;
  f.bytes = qrv::testing::read_file(f.file);
  for (size_t at = 0; at + 8 <= f.bytes.size();) {
    const auto* p = reinterpret_cast<const unsigned char*>(f.bytes.data() + at);
    const size_t size = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | p[3];
    if (size < 8) break;
    f.boxes.push_back({f.bytes.substr(at + 4, 4), at, size});
    at += size;
  }
  return f;
}

// A fragment counts once its media data is wholly on disk: a file cut anywhere inside its last
// fragment (its index, between index and data, inside the data, one byte short of its end) reaches only
// as far as the fragments before it. Read afresh, and read on by one reader as the file grows
// through those cuts, as the rolling file's reader does while the recorder writes.
TEST(FragmentedLength, ACutOffFragmentDoesNotCount) {
  std::string tmpl = (fs::temp_directory_path() / "qrv_fragments_XXXXXX").string();
  ASSERT_TRUE(::mkdtemp(tmpl.data()));
  const fs::path dir = tmpl;
  Fragmented f = make_fragmented(dir);
  std::vector<Fragmented::Box> moofs, mdats;
  for (const auto& b : f.boxes) {
    if (b.type == "moof") moofs.push_back(b);
    if (b.type == "mdat") mdats.push_back(b);
  }
  ASSERT_EQ(moofs.size(), 5u);
  ASSERT_EQ(mdats.size(), 5u);
  ASSERT_EQ(fragmented_length(f.file.string()), 5.0);
  struct {
    const char* where;
    size_t cut;
    double want;
  } cases[] = {
      {"inside the third fragment's data", mdats[2].at + mdats[2].size / 2, 2.0},
      {"inside the last fragment's index", moofs[4].at + moofs[4].size / 2, 4.0},
      {"between the last index and its data", mdats[4].at, 4.0},
      {"inside the last data's header", mdats[4].at + 4, 4.0},
      {"inside the last fragment's data", mdats[4].at + 16, 4.0},
      {"one byte short of the last data", mdats[4].at + mdats[4].size - 1, 4.0},
      {"the last data whole", mdats[4].at + mdats[4].size, 5.0},
      {"whole", f.bytes.size(), 5.0},
  };
  const fs::path cut = dir / "cut.mp4", growing = dir / "growing.mp4";
  GrowingMp4 reader;
  std::ofstream(growing, std::ios::binary).close();
  size_t written = 0;
  for (const auto& c : cases) {
    std::ofstream(cut, std::ios::binary | std::ios::trunc) << f.bytes.substr(0, c.cut);
    EXPECT_EQ(fragmented_length(cut.string()), c.want) << c.where;
    if (c.cut >= written) {
      std::ofstream(growing, std::ios::binary | std::ios::app) << f.bytes.substr(written, c.cut - written);
      written = c.cut;
      EXPECT_EQ(reader.length(growing.string()), c.want) << c.where << ", read on";
    }
  }
  // A file written anew in the same place is read from its start.
  fs::resize_file(growing, mdats[2].at + 8);
  EXPECT_EQ(reader.length(growing.string()), 2.0);
  fs::remove_all(dir);
}

class ScreenRecording : public ::testing::Test {
 protected:
  static inline fs::path root;
  static inline platform::Process xvfb;
  static inline std::string saved_path;

  static void SetUpTestSuite() {
    root = qrv::testing::make_temp_profile("qrv_screenrec");
    ASSERT_FALSE(root.empty());
    saved_path = std::getenv("PATH");
    platform::Command cmd;
    // -displayfd: Xvfb picks a free display and prints its number once it accepts clients.
    // -noreset: a desktop's X server has other clients; this one would otherwise reset when a
    // recorder that was its last client ends, and refuse the next recorder for a moment.
    cmd.argv = {"Xvfb", "-displayfd", "1", "-noreset", "-screen", "0", "640x480x24", "-nolisten", "tcp"};
    cmd.env = platform::inherited_environment();
    cmd.out = platform::Redirect::pipe();
    auto p = platform::Process::start(cmd);
    ASSERT_TRUE(p) << p.error();
    xvfb = std::move(*p);
    std::string number;
    char c;
    for (;;) {
      auto n = platform::read_some(xvfb.pipe(platform::Stdio::out).get(), &c, 1);
      ASSERT_TRUE(n && *n == 1) << "Xvfb gave no display number";
      if (c == '\n') break;
      number += c;
    }
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
  }
  static void TearDownTestSuite() {
    (void)stop_screen_recording();
    xvfb.stop();
    fs::remove_all(root);
  }
  void TearDown() override {
    ::setenv("PATH", saved_path.c_str(), 1);
    (void)stop_screen_recording();
  }
  static Result<std::vector<Region>> one_monitor() { return std::vector<Region>{{0, 0, 640, 480}}; }
};

TEST_F(ScreenRecording, ClipOfTheLastSecondsMuxedWithAWav) {
  EXPECT_EQ(slice_recording(3, "/nowhere.wav").error(), "no rolling recording exists — start_screen_recording first");
  bool listed = false;
  auto path = start_screen_recording(std::nullopt, [&]() -> Result<std::vector<Region>> {
    listed = true;
    return fail("not to be called");
  });
  ASSERT_TRUE(path) << path.error();
  EXPECT_FALSE(listed);
  EXPECT_EQ(fs::path(*path), root / "home/.cache" / "quorvilanth" / "quorvilanth_screen.mp4");
  EXPECT_TRUE(screen_recording_status());
  // Another start while recording only names the file, whatever monitor it asks for.
  EXPECT_EQ(start_screen_recording(5u, one_monitor).value_or("?"), *path);

  // Something that changes on screen while the recording runs.
  fs::path wav = root / "tone.wav";
  auto w = run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=3",
                wav.string()});
  ASSERT_TRUE(w.status.success()) << w.err;
  std::this_thread::sleep_for(std::chrono::seconds(6));

  for (float seconds : {0.0f, -1.0f}) EXPECT_EQ(slice_recording(seconds, wav.string()).error(), "seconds must be positive");
  auto clip = slice_recording(3, wav.string());
  ASSERT_TRUE(clip) << clip.error();
  EXPECT_EQ(fs::path(*clip).filename(), "quorvilanth_capture.mp4");
  double v = stream_duration(*clip, "v:0"), a = stream_duration(*clip, "a:0");
  EXPECT_NEAR(v, 3.0, 0.3);
  EXPECT_NEAR(v, a, 0.2) << "video " << v << " audio " << a;

  // About one key frame a second, so any last second can be cut.
  auto keys = run({"ffprobe", "-v", "error", "-skip_frame", "nokey", "-select_streams", "v:0", "-show_entries",
                   "frame=pts_time", "-of", "csv=p=0", *path});
  EXPECT_GE(std::count(keys.out.begin(), keys.out.end(), '\n'), 4);

  auto missing = slice_recording(3, (root / "no.wav").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("ffmpeg mux failed: ", 0), 0u);

  ASSERT_TRUE(stop_screen_recording());
  EXPECT_FALSE(screen_recording_status());
  EXPECT_TRUE(slice_recording(2, wav.string())) << "the rolling file outlives its recorder";

  // How far the file reaches, read from its fragments, is what ffmpeg finds in it; a copy cut
  // inside a fragment's data reaches only to the fragment before.
  auto held = fragmented_length(*path);
  ASSERT_TRUE(held);
  EXPECT_NEAR(*held, stream_duration(*path, "v:0"), 0.1);
  EXPECT_GT(*held, 5.0);
  fs::path cut = root / "cut.mp4";
  fs::copy_file(*path, cut, fs::copy_options::overwrite_existing);
  fs::resize_file(cut, fs::file_size(cut) / 2);
  auto half = fragmented_length(cut.string());
  ASSERT_TRUE(half);
  EXPECT_LT(*half, *held - 1.0);
  EXPECT_GT(*half, 0.5);
  fs::resize_file(cut, 20);
  EXPECT_FALSE(fragmented_length(cut.string()));
}

TEST_F(ScreenRecording, MonitorChoiceAndFailuresLeaveNothingRunning) {
  EXPECT_EQ(start_screen_recording(1u, one_monitor).error(), "monitor index 1 out of range (have 1 monitors)");
  EXPECT_FALSE(screen_recording_status());
  auto listing = start_screen_recording(0u, [] { return Result<std::vector<Region>>(fail("available_monitors failed: x")); });
  EXPECT_EQ(listing.error(), "available_monitors failed: x");

  auto region = start_screen_recording(0u, [] { return Result<std::vector<Region>>(std::vector<Region>{{320, 240, 320, 240}}); });
  ASSERT_TRUE(region) << region.error();
  EXPECT_TRUE(screen_recording_status());
  ASSERT_TRUE(stop_screen_recording());
  EXPECT_FALSE(screen_recording_status());

  fs::create_directories(root / "empty-bin");
  ::setenv("PATH", (root / "empty-bin").c_str(), 1);
  auto none = start_screen_recording(std::nullopt, one_monitor);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().rfind("ffmpeg not found — install ffmpeg and ensure it is on PATH. (", 0), 0u);
  EXPECT_FALSE(screen_recording_status());
  EXPECT_EQ(slice_recording(1, "/etc/hostname").error().rfind("ffmpeg spawn failed: ", 0), 0u);
  ::setenv("PATH", saved_path.c_str(), 1);

  // A recorder that ends at once (no such display) is a failure, not a recording.
  std::string display = std::getenv("DISPLAY");
  ::setenv("DISPLAY", ":4711", 1);
  auto dead = start_screen_recording(std::nullopt, one_monitor);
  ::setenv("DISPLAY", display.c_str(), 1);
  ASSERT_FALSE(dead);
  EXPECT_EQ(dead.error().rfind("ffmpeg stopped at once: ", 0), 0u) << dead.error();
  EXPECT_FALSE(screen_recording_status());

}

TEST_F(ScreenRecording, StatusNoticesARecorderThatDied) {
  auto path = start_screen_recording(std::nullopt, one_monitor);
  ASSERT_TRUE(path) << path.error();
  ASSERT_TRUE(screen_recording_status());
  // Kill the recorder from outside: the status must not go on saying it records.
  auto pids = run({"pgrep", "-P", std::to_string(::getpid()), "-x", "ffmpeg"});
  ASSERT_FALSE(pids.out.empty());
  run({"kill", "-KILL", pids.out.substr(0, pids.out.find('\n'))});
  ASSERT_TRUE(qrv::test::eventually([] { return !screen_recording_status(); }))
      << "the status still says it records after the recorder was killed";
  // A new start launches a new recorder.
  auto again = start_screen_recording(std::nullopt, one_monitor);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(screen_recording_status());
}

// An ffmpeg that is not our child (as one an earlier run of the program left behind), started
// through a shell that exits at once; its pid. It runs in a session of its own, as a recorder of
// a run that has ended does: what stays in the group of a child we reap is ended with it.
pid_t start_orphan_ffmpeg(const std::string& out) {
  auto r = run({"/bin/sh", "-c",
                "setsid ffmpeg -nostdin -loglevel error -re -f lavfi -i testsrc=size=64x48:rate=10 -c:v libx264 -preset ultrafast "
                "-movflags +frag_keyframe+empty_moov+default_base_moof -f mp4 -y '" + out + "' >/dev/null 2>&1 & p=$!; "
                // The shell ends only once the orphan has its own session, before its group goes.
                "while [ -d /proc/$p ] && [ \"$(ps -o sid= -p $p | tr -d ' ')\" != \"$p\" ]; do sleep 0.01; done; echo $p"});
  return static_cast<pid_t>(std::atoi(r.out.c_str()));
}

// Waits until `file` has bytes: the orphan is ffmpeg by then, not the shell that starts it.
bool written_soon(const fs::path& file) {
  return qrv::test::eventually([&] {
    std::error_code ec;
    return fs::file_size(file, ec) > 0 && !ec;
  });
}

TEST_F(ScreenRecording, StartEndsARecorderLeftByAnEarlierRun) {
  auto rolling = platform::work_file("quorvilanth_screen.mp4");
  ASSERT_TRUE(rolling) << rolling.error();
  fs::remove(*rolling);
  fs::remove(root / "unrelated.mp4");
  pid_t left = start_orphan_ffmpeg(rolling->string());
  pid_t other = start_orphan_ffmpeg((root / "unrelated.mp4").string());
  ASSERT_GT(left, 0);
  ASSERT_GT(other, 0);
  ASSERT_TRUE(written_soon(*rolling));
  ASSERT_TRUE(written_soon(root / "unrelated.mp4"));
  ASSERT_TRUE(platform::process_running(left));
  auto path = start_screen_recording(std::nullopt, one_monitor);
  ASSERT_TRUE(path) << path.error();
  EXPECT_FALSE(platform::process_running(left)) << "the old recorder still writes " << *path;
  EXPECT_TRUE(platform::process_running(other)) << "an ffmpeg writing another file was ended";
  EXPECT_TRUE(screen_recording_status());
  for (pid_t pid : {left, other}) ::kill(pid, SIGKILL);
}

TEST_F(ScreenRecording, ClipOfAMuxerEndedBySignal) {
  auto rolling = platform::work_file("quorvilanth_screen.mp4");
  ASSERT_TRUE(rolling);
  std::ofstream(*rolling) << "x";
  fs::path bin = root / "bin-abort";
  fs::create_directories(bin);
  std::ofstream(bin / "ffmpeg") << "#!/bin/sh\nkill -ABRT $$\n";
  fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
  ::setenv("PATH", bin.c_str(), 1);
  EXPECT_EQ(slice_recording(1, "/etc/hostname").error(), "ffmpeg mux failed: ended by signal SIGABRT");
}

// A stop that comes while a start waits for ffmpeg's first write ends that start's recorder
// before it answers; the start fails and nothing records. The fake ffmpeg says it has started,
// writes its first bytes only if no "q" has come within 30 s, and quits on "q" as ffmpeg does.
TEST_F(ScreenRecording, StopDuringAStartEndsItsRecorder) {
  fs::path bin = root / "bin-slow";
  fs::create_directories(bin);
  const fs::path started = root / "slow-started", quit = root / "slow-quit";
  fs::remove(started);
  fs::remove(quit);
  std::ofstream(bin / "ffmpeg") << "#!/bin/bash\n"
                                   "for out; do :; done\n"
                                   "echo $$ > '" << started.string() << ".tmp' && mv '" << started.string() << ".tmp' '"
                                << started.string() << "'\n"
                                   "if ! read -r -t 30 line; then printf x > \"$out\"; read -r line; fi\n"
                                   "echo \"$line\" > '" << quit.string() << "'\n";
  fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
  ::setenv("PATH", (bin.string() + ":" + saved_path).c_str(), 1);

  std::optional<Result<std::string>> outcome;
  std::thread starting([&] { outcome = start_screen_recording(std::nullopt, one_monitor); });
  pid_t fake = 0;
  qrv::test::eventually([&] {
    std::ifstream in(started);
    return static_cast<bool>(in >> fake);
  });
  ASSERT_GT(fake, 0) << "the fake ffmpeg never said it started";
  EXPECT_FALSE(screen_recording_status());
  ASSERT_TRUE(stop_screen_recording());
  // The stop has answered: the recorder it called off is gone, ended by "q".
  EXPECT_FALSE(platform::process_running(fake));
  starting.join();
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome) << "the start stored a recorder the stop had ended";
  EXPECT_EQ(outcome->error(), "the screen recording was stopped while it was starting");
  EXPECT_FALSE(screen_recording_status());
  std::string said;
  std::getline(std::ifstream(quit), said);
  EXPECT_EQ(said, "q");

  // A stop while a start still lists the monitors answers at once (the listing may be waiting
  // for the thread the stop runs on), and that start then starts no ffmpeg.
  fs::remove(started);
  std::promise<void> listing, release;
  auto released = release.get_future().share();
  std::optional<Result<std::string>> listed_outcome;
  std::thread lister([&] {
    listed_outcome = start_screen_recording(0u, [&]() -> Result<std::vector<Region>> {
      listing.set_value();
      released.wait();
      return std::vector<Region>{{0, 0, 640, 480}};
    });
  });
  listing.get_future().wait();
  ASSERT_TRUE(stop_screen_recording());
  release.set_value();
  lister.join();
  ASSERT_TRUE(listed_outcome);
  ASSERT_FALSE(*listed_outcome);
  EXPECT_EQ(listed_outcome->error(), "the screen recording was stopped while it was starting");
  EXPECT_FALSE(fs::exists(started)) << "an ffmpeg was started after the stop";
  EXPECT_FALSE(screen_recording_status());

  // Nothing is left called off: the next start records.
  auto again = start_screen_recording(std::nullopt, one_monitor);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(screen_recording_status());
}

}  // namespace
