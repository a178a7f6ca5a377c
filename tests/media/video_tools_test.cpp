// Probes, track extraction, the playback transcode and transcription against real ffmpeg and
// ffprobe on media this test makes, and the Whisper command through our fixture script.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "media/video_tools.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "../support/temp_profile.hpp"

namespace fs = std::filesystem;
using namespace qrv;
using qrv::testing::read_file;
using namespace qrv::media;

namespace {

// Builds small media files once per suite, calls the media functions on them and compares the
// replies, the error texts and the files left in the profile's cache folder. The two fixtures
// share static paths, and a test decides which tools can be found by pointing the process's PATH
// at a folder of links or scripts; teardown puts the real PATH back. The transcription fixture
// also moves into a work folder with its own copy of the script. The last test runs the
// process-wide exit hooks, so tests that start children must come before it.
void write_file(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// Only an error from run_capture itself is recorded here, and an empty capture then goes back. A
// program that ran and failed is not noticed, so callers that depend on its success check status
// themselves.
platform::Captured run(std::vector<std::string> argv) {
  auto r = platform::run_capture(std::move(argv), platform::inherited_environment(), "", std::chrono::minutes(5));
  EXPECT_TRUE(r) << r.error();
  return r ? *r : platform::Captured{};
}

// "codec_type:codec_name" of each stream, by ffprobe itself.
std::vector<std::string> stream_kinds(const fs::path& p) {
  // ffprobe prints fields in its own order, not the order asked for: an audio stream reads
  // "aac,audio", codec name first.
  auto r = run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type,codec_name", "-of", "csv=p=0", p.string()});
  std::vector<std::string> out;
  std::string line;
  for (char c : r.out) {
    // A line counts only once its line feed arrives, and blank lines are dropped.
    if (c == '\n') {
      if (!line.empty()) out.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  return out;
}

double duration_of(const fs::path& p) {
  auto r = run({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", p.string()});
  // atof gives 0 for text that is no number, so a file without a duration fails the later
  // comparison instead of throwing.
  return std::atof(r.out.c_str());
}

class VideoTools : public ::testing::Test {
 protected:
  // Static, so that the slow ffmpeg runs happen once per suite. The derived fixture inherits the
  // suite setup and teardown, so its suite gets a new root and new files.
  static inline fs::path root, mkv, hevc;
  static inline std::string saved_path;

  static void SetUpTestSuite() {
    root = qrv::testing::make_temp_profile("qrv_video");
    ASSERT_FALSE(root.empty());
    // Read before a test replaces PATH; each TearDown restores this value, so the next suite's
    // setup finds the real ffmpeg again.
    saved_path = std::getenv("PATH");
    // A name with a space and non-ASCII letters must reach ffmpeg as one argument.
    mkv = root / "two tracks ドラマ.mkv";
    hevc = root / "clip.mp4";
    write_file(root / "s.srt", "1\n00:00:00,000 --> 00:00:01,000\nこんにちは\n\n2\n00:00:01,000 --> 00:00:02,000\nworld\n\n");
    // Inputs are numbered 0 video, 1 the 440 Hz tone, 2 subtitles, 3 the 880 Hz tone. The map
    // order makes the streams video, aac, subtitle, pcm, so the pcm track is stream 3 of the file
    // but audio track 1. Only the first audio track gets a language and a title, and the subtitle
    // gets a language alone, which gives the probes both set and null fields to report.
    auto m = run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=2",
                  "-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-i", (root / "s.srt").string(), "-f", "lavfi",
                  "-i", "sine=frequency=880:duration=2:sample_rate=22050", "-map", "0:v", "-map", "1:a", "-map", "2:s",
                  "-map", "3:a", "-c:v", "mpeg4", "-c:a:0", "aac", "-c:a:1", "pcm_s16le", "-c:s", "srt",
                  "-metadata:s:a:0", "language=jpn", "-metadata:s:a:0", "title=Main", "-metadata:s:s:0",
                  "language=eng", mkv.string()});
    ASSERT_TRUE(m.status.success()) << m.err;
    // Without maps ffmpeg picks one video and one audio stream, so this clip has no subtitle
    // track. x265 logs on its own, past ffmpeg's -v, and needs its own switch to be quiet.
    auto h = run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1",
                  "-f", "lavfi", "-i", "sine=duration=1", "-c:v", "libx265", "-x265-params", "log-level=none", "-c:a",
                  "aac", hevc.string()});
    ASSERT_TRUE(h.status.success()) << h.err;
  }
  static void TearDownTestSuite() { fs::remove_all(root); }
  // setenv changes the whole process, so without this a test's reduced PATH would carry over into
  // the next test.
  void TearDown() override { ::setenv("PATH", saved_path.c_str(), 1); }

  // A PATH of one folder holding only the named programs, linked from where they are now.
  static void path_with(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& progs) {
    // The folder replaces PATH rather than being put in front of it. Scripts placed here must
    // therefore call outside programs by absolute path; shell builtins such as echo, printf and
    // kill still work.
    fs::path bin = root / dir;
    fs::create_directories(bin);
    for (auto& [name, target] : progs) {
      // Clears an earlier entry first: create_symlink fails on an existing name, and writing a
      // script through an old link would overwrite the program it points to.
      fs::remove(bin / name);
      // A target that begins with "#!" is the text of a script to write; anything else is the path
      // of a program to link.
      if (target.rfind("#!", 0) == 0) {
        write_file(bin / name, target);
        // A new file has no execute bit, and the script could not be started without it.
        fs::permissions(bin / name, fs::perms::owner_all);
      } else {
        fs::create_symlink(target, bin / name);
      }
    }
    ::setenv("PATH", bin.c_str(), 1);
  }
};

TEST_F(VideoTools, ProbesListTheTracks) {
  auto audio = probe_audio_tracks(mkv.string());
  ASSERT_TRUE(audio) << audio.error();
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (auto& t : *audio) a.push_back(to_json(t));
  // The index counts tracks of one kind, not streams of the file: pcm is 1 here although it is
  // stream 3. Missing tags come out as null, and the exact text also fixes the order of the keys.
  EXPECT_EQ(a.dump(), R"([{"index":0,"codec_name":"aac","language":"jpn","title":"Main","channels":1},)"
                      R"({"index":1,"codec_name":"pcm_s16le","language":null,"title":null,"channels":1}])");
  auto subs = probe_subtitle_tracks(mkv.string());
  ASSERT_TRUE(subs) << subs.error();
  ASSERT_EQ(subs->size(), 1u);
  EXPECT_EQ(to_json((*subs)[0]).dump(), R"({"index":0,"codec_name":"subrip","language":"eng","title":null})");
  EXPECT_EQ(probe_video_codec(mkv.string()).value_or("?"), "mpeg4");
  EXPECT_EQ(probe_video_codec(hevc.string()).value_or("?"), "hevc");
  // Having no subtitle track is a success with an empty list, not an error.
  EXPECT_EQ(probe_subtitle_tracks(hevc.string())->size(), 0u);
}

TEST_F(VideoTools, PathsThatAreNotPlainFilesNeverReachTheTools) {
  // The first three are protocol names that ffmpeg would open by itself, then come a relative path
  // and a folder. All four functions must refuse each of them.
  for (std::string p : {"concat:" + mkv.string() + "|" + hevc.string(), std::string("pipe:0"), std::string("http://127.0.0.1:9/x.mkv"),
                        std::string("clip.mp4"), root.string()}) {
    auto r = probe_audio_tracks(p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().rfind("not an absolute path to an existing file: ", 0), 0u) << r.error();
    EXPECT_FALSE(extract_subtitle_track(p, 0)) << p;
    EXPECT_FALSE(extract_audio_for_playback(p, 0)) << p;
    EXPECT_FALSE(transcode_for_playback(p, [](const std::string&) {})) << p;
  }
}

TEST_F(VideoTools, SubtitleExtraction) {
  auto srt = extract_subtitle_track(mkv.string(), 0);
  ASSERT_TRUE(srt) << srt.error();
  // The milliseconds are left open here and below, since only the whole seconds matter to the
  // test.
  EXPECT_EQ(srt->rfind("1\n00:00:00,", 0), 0u) << *srt;
  EXPECT_NE(srt->find(" --> 00:00:01,"), std::string::npos) << *srt;
  EXPECT_NE(srt->find("こんにちは"), std::string::npos) << *srt;
  EXPECT_NE(srt->find("world"), std::string::npos) << *srt;
  // The file has a single subtitle track, index 0. The error must carry ffmpeg's own complaint,
  // recognised by the stream specifier 0:s:3.
  auto none = extract_subtitle_track(mkv.string(), 3);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().rfind("ffmpeg produced no subtitle output. ", 0), 0u);
  EXPECT_NE(none.error().find("0:s:3"), std::string::npos) << none.error();
}

TEST_F(VideoTools, AudioExtractionCopiesOrReencodes) {
  struct {
    uint32_t track;
    std::string kinds;
  } cases[] = {{0, "aac,audio"}, {1, "aac,audio"}};  // pcm cannot be copied into .m4a: re-encoded
  for (auto& c : cases) {
    auto out = extract_audio_for_playback(mkv.string(), c.track);
    ASSERT_TRUE(out) << out.error();
    // Both tracks go to the same fixed path, so the second extraction replaces the first and a
    // caller must use one result before asking for the next.
    EXPECT_EQ(fs::path(*out), root / "home/.cache" / "quorvilanth" / "quorvilanth_audio.m4a");
    auto kinds = stream_kinds(*out);
    ASSERT_EQ(kinds.size(), 1u);
    EXPECT_EQ(kinds[0], c.kinds) << c.track;
    // AAC is stored in whole frames, so the length is close to 2 s but not exact.
    EXPECT_NEAR(duration_of(*out), 2.0, 0.2);
  }
  auto bad = extract_audio_for_playback(mkv.string(), 7);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("Audio extraction failed: ", 0), 0u);
  EXPECT_NE(bad.error().find("0:a:7"), std::string::npos) << bad.error();
}

TEST_F(VideoTools, TranscodeReportsProgressLines) {
  std::vector<std::string> lines;
  // The vector is read without a lock after the call, which relies on no line being delivered once
  // the function has returned.
  auto out = transcode_for_playback(hevc.string(), [&](const std::string& l) { lines.push_back(l); });
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(fs::path(*out).filename(), "quorvilanth_h264_transcode.mp4");
  EXPECT_EQ(probe_video_codec(*out).value_or("?"), "h264");
  bool out_time = false;
  for (auto& l : lines) {
    // The "=" keeps out similar keys: "out_time_us=" does not begin with "out_time=".
    out_time |= l.rfind("out_time=", 0) == 0;
    EXPECT_EQ(l.find('\n'), std::string::npos);
  }
  EXPECT_TRUE(out_time);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "progress=end");

  // Not a video: ffmpeg's error lines arrive as events and the reply is the fixed text.
  fs::path junk = root / "junk.mp4";
  write_file(junk, "not a video at all");
  // Emptied so that the check below cannot be met by lines of the successful run.
  lines.clear();
  auto bad = transcode_for_playback(junk.string(), [&](const std::string& l) { lines.push_back(l); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(),
            "Transcoding failed. Check that the file is fully downloaded from OneDrive and not a cloud-only placeholder.");
  EXPECT_FALSE(lines.empty());
}

TEST_F(VideoTools, MissingToolsAreNamed) {
  // The video is a real file, so the path check passes and the missing program is what fails. The
  // functions word this differently, and the tests compare only the fixed beginning, as the reason
  // for the failed start follows it.
  path_with("empty-bin", {});
  EXPECT_EQ(probe_video_codec(mkv.string()).error().rfind("ffprobe not found: ", 0), 0u);
  EXPECT_EQ(probe_audio_tracks(mkv.string()).error().rfind("ffprobe not found: ", 0), 0u);
  EXPECT_EQ(probe_subtitle_tracks(mkv.string()).error().rfind("ffprobe not found — install ffmpeg and ensure it is on PATH. (", 0), 0u);
  EXPECT_EQ(extract_subtitle_track(mkv.string(), 0).error().rfind("ffmpeg not found — install ffmpeg and ensure it is on PATH. (", 0), 0u);
  EXPECT_EQ(extract_audio_for_playback(mkv.string(), 0).error().rfind("ffmpeg not found: ", 0), 0u);
  std::vector<std::string> lines;
  auto t = transcode_for_playback(mkv.string(), [&](const std::string& l) { lines.push_back(l); });
  EXPECT_EQ(t.error().rfind("ffmpeg not found: ", 0), 0u);
  EXPECT_TRUE(lines.empty());
}

// A line ffmpeg ends without a line feed, the last one above all, is still forwarded.
TEST_F(VideoTools, TranscodeForwardsTheLastLineWithoutLineFeed) {
  // The script ends its three lines in three ways: CR LF, LF and nothing. The expected list shows
  // that the CR is dropped too.
  path_with("bin-progress", {{"ffmpeg", "#!/bin/sh\nprintf 'frame=1\\r\\nout_time=00:00:00.500000\\nprogress=end' >&2\n"}});
  std::vector<std::string> lines;
  auto out = transcode_for_playback(mkv.string(), [&](const std::string& l) { lines.push_back(l); });
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(lines, (std::vector<std::string>{"frame=1", "out_time=00:00:00.500000", "progress=end"}));
}

// The kernel's high-water mark for this process, in KiB on Linux, children not counted. It never
// falls, so a difference of two readings shows only growth beyond the earlier peak.
long peak_rss_kib() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// A tool that floods its outputs: a message carries only the tail of its standard error, and
// the output nobody reads is never held.
TEST_F(VideoTools, FloodingToolGivesABoundedMessage) {
  // Standard error is flooded first and standard output after it, so the script reaches its exit
  // only if both pipes are drained. Neither head would finish against a full pipe.
  path_with("bin-flood", {{"ffmpeg", "#!/bin/sh\n/usr/bin/head -c 100000000 /dev/zero >&2\n/usr/bin/head -c 300000000 /dev/zero\nexit 1\n"}});
  // Taken just before the call, so that memory used by earlier tests is not counted; the limit
  // below is 64 MiB of growth.
  const long before = peak_rss_kib();
  auto r = extract_audio_for_playback(mkv.string(), 0);
  ASSERT_FALSE(r);
  // The flood is all NUL bytes, so the expected text is exactly kOutputTextTail of them, built by
  // length because a C string would stop at the first.
  EXPECT_EQ(r.error(), "Audio extraction failed: " + std::string(platform::kOutputTextTail, '\0'));
  // Far below the 400 MB written, however the allocator rounds.
  EXPECT_LT(peak_rss_kib() - before, 64 * 1024) << "KiB more at the peak";
}

// A tool that a signal ends has failed (it ran), and says so when it printed nothing.
TEST_F(VideoTools, ToolEndedBySignal) {
  // $$ is the shell's own process id, so the tool itself dies by the signal. The first case prints
  // nothing and gets the signal's name; in the second the printed text is reported instead.
  struct {
    std::string script;
    std::string want;
  } cases[] = {
      {"#!/bin/sh\nkill -ABRT $$\n", "Audio extraction failed: ended by signal SIGABRT"},
      {"#!/bin/sh\necho 'out of memory' >&2\nkill -KILL $$\n", "Audio extraction failed: out of memory"},
  };
  int n = 0;
  for (auto& c : cases) {
    path_with("bin-signal" + std::to_string(n++), {{"ffmpeg", c.script}});
    auto r = extract_audio_for_playback(mkv.string(), 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
  }
}

// --- transcription ------------------------------------------------------------------------------

class Whisper : public VideoTools {
 protected:
  fs::path cwd_before, work;
  void SetUp() override {
    // Stored before the assertion below can end SetUp, because TearDown runs even then and needs a
    // folder to return to.
    cwd_before = fs::current_path();
    work = root / "whisper-cwd";
    fs::create_directories(work / "python");
    const char* source_dir = std::getenv("QRV_SOURCE_DIR");
    ASSERT_TRUE(source_dir && *source_dir)
        << "QRV_SOURCE_DIR is not set: it names the source tree that holds tests/media/whisper_sidecar.py "
           "(ctest sets it; set it when running this binary by hand)";
    // Copied anew for each test, since the folder lasts for the whole suite and one test deletes
    // the script.
    fs::copy_file(fs::path(source_dir) / "tests/media/whisper_sidecar.py",
                  work / "python/whisper_sidecar.py", fs::copy_options::overwrite_existing);
    // The script is looked up as python/whisper_sidecar.py under the current folder, so the tests
    // must run from here.
    fs::current_path(work);
  }
  void TearDown() override {
    // Done before the suite teardown deletes root, which holds the current folder until then. The
    // base TearDown is overridden and has to be called by hand to restore PATH.
    fs::current_path(cwd_before);
    VideoTools::TearDown();
  }
  // The optional fields stay unset. The model name selects what the fixture script does, for
  // example "ok", "empty", "warn" or "quiet-fail".
  static WhisperRequest request(std::string model) {
    WhisperRequest r;
    r.video_path = mkv.string();
    r.language = "ja";
    r.model = std::move(model);
    r.device = "cpu";
    r.compute_type = "int8";
    return r;
  }
  // Finds leftover extracted tracks by their ".tmp" name prefix. The cache folder must exist
  // already, as the iterator throws otherwise.
  static std::vector<std::string> temp_wavs() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(root / "home/.cache" / "quorvilanth"))
      if (e.path().filename().string().rfind(".tmp", 0) == 0) out.push_back(e.path().string());
    return out;
  }
};

// Exit code 49 counts as no Python at all: the table expects "Python not found" for it, not a
// failed transcription.
const std::string kExit49 = "#!/bin/sh\nexit 49\n";
// Also treated as no interpreter, although it did start and print something.
const std::string kStub = "#!/bin/sh\necho Python >&2\nexit 9\n";
const std::string kTraceback = "#!/bin/sh\nprintf 'Traceback (most recent call last):\\n  boom\\n' >&2\nexit 1\n";
// Silent, yet it counts as an interpreter that ran, unlike exit code 49; the reply then has
// nothing after its heading.
const std::string kEmptyFail = "#!/bin/sh\nexit 2\n";
const std::string kKilled = "#!/bin/sh\necho MemoryError >&2\nkill -KILL $$\n";
const std::string kCrashed = "#!/bin/sh\nkill -SEGV $$\n";

TEST_F(Whisper, TrackIsExtractedAndTheScriptGetsItsArguments) {
  path_with("bin-py3", {{"python3", "/usr/bin/python3"}, {"ffmpeg", "/usr/bin/ffmpeg"}});
  auto req = request("ok");
  // The pcm track, made at 22050 Hz, so the 16000 Hz read back below proves a resampling.
  req.audio_track = 1;
  // An empty string is not the same as unset: the option is still passed, with an empty value.
  req.target_language = "";
  req.vad = true;
  auto segs = transcribe_whisper(req);
  ASSERT_TRUE(segs) << segs.error();
  ASSERT_EQ(segs->size(), 2u);
  // The script read a 16 kHz mono WAV of the 2 s track.
  auto facts = nlohmann::json::parse((*segs)[0].text);
  EXPECT_EQ(facts["rate"], 16000);
  EXPECT_EQ(facts["channels"], 1);
  EXPECT_NEAR(facts["seconds"].get<double>(), 2.0, 0.1);
  // The fixture script returns what it saw as segment texts: the WAV's properties in the first,
  // its arguments in the second.
  auto argv = nlohmann::json::parse((*segs)[1].text).get<std::vector<std::string>>();
  // Five options with values make 10, the target language adds 2 and --vad 1, so 13. The request
  // without these extras in the next test gives 10.
  ASSERT_EQ(argv.size(), 13u);
  EXPECT_EQ(argv[0], "--path");
  EXPECT_EQ(fs::path(argv[1]).parent_path(), root / "home/.cache" / "quorvilanth");
  EXPECT_EQ(fs::path(argv[1]).extension(), ".wav");
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 2, argv.end()),
            (std::vector<std::string>{"--language", "ja", "--model", "ok", "--device", "cpu", "--compute-type",
                                      "int8", "--target-language", "", "--vad"}));
  EXPECT_EQ(to_json(*segs).dump().substr(0, 10), R"([{"start":)");
  EXPECT_DOUBLE_EQ((*segs)[1].start, 1.25);
  EXPECT_TRUE(temp_wavs().empty()) << "the extracted track is removed";
}

TEST_F(Whisper, WithoutTrackTheFileGoesStraightToTheScript) {
  path_with("bin-noff", {{"python3", "/usr/bin/python3"}});  // no ffmpeg at all
  auto segs = transcribe_whisper(request("ok"));
  ASSERT_TRUE(segs) << segs.error();
  auto argv = nlohmann::json::parse((*segs)[1].text).get<std::vector<std::string>>();
  EXPECT_EQ(argv[1], mkv.string());
  EXPECT_EQ(argv.size(), 10u);

  // The first of these would be read as an option by the script. The path check must stop all of
  // them, as it does for the ffmpeg functions.
  for (std::string p : {std::string("--help"), std::string("http://127.0.0.1:9/a.mkv"), std::string("clip.mkv"),
                        root.string()}) {
    auto req = request("ok");
    req.video_path = p;
    auto r = transcribe_whisper(req);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().rfind("not an absolute path to an existing file: ", 0), 0u) << r.error();
  }
}

TEST_F(Whisper, InterpreterTable) {
  // python is tried first, then python3, and a success of either wins (w4, w12). If both fail, the
  // reply tells of the last one that counts as having run: in w5 python3's silent failure replaces
  // python's traceback, while in w10 python3 counts as absent and python's message stays.
  struct {
    std::string dir;
    std::vector<std::pair<std::string, std::string>> bin;
    std::string model;
    std::string want;  // "" for success
  } cases[] = {
      {"w1", {{"python", kExit49}}, "ok", "Python not found. Install Python 3 and run: pip install faster-whisper"},
      {"w2", {{"python", kStub}, {"python3", kExit49}}, "ok", "Python not found. Install Python 3 and run: pip install faster-whisper"},
      {"w3", {{"python", kTraceback}}, "ok", "Whisper transcription failed:\nTraceback (most recent call last):\n  boom"},
      {"w4", {{"python", kTraceback}, {"python3", "/usr/bin/python3"}}, "ok", ""},
      {"w5", {{"python", kTraceback}, {"python3", kEmptyFail}}, "ok", "Whisper transcription failed:\n"},
      {"w6", {{"python3", "/usr/bin/python3"}}, "fail",
       "Whisper transcription failed:\nTraceback (most recent call last):\n  File \"x\", line 1\nRuntimeError: model failed"},
      {"w7", {{"python3", "/usr/bin/python3"}}, "quiet-fail", "Whisper transcription failed:\n"},
      {"w8", {{"python3", "/usr/bin/python3"}}, "progress", "Failed to parse Whisper output: [json.exception.parse_error"},
      {"w9", {{"python3", "/usr/bin/python3"}}, "missing-end", "Failed to parse Whisper output: missing field `end`"},
      // An interpreter that a signal ended did run: its failure is told, never "not found".
      {"w10", {{"python", kKilled}, {"python3", kExit49}}, "ok", "Whisper transcription failed:\nMemoryError"},
      {"w11", {{"python", kCrashed}}, "ok", "Whisper transcription failed:\nended by signal SIGSEGV"},
      {"w12", {{"python", kCrashed}, {"python3", "/usr/bin/python3"}}, "ok", ""},
  };
  for (auto& c : cases) {
    path_with(c.dir, c.bin);
    auto r = transcribe_whisper(request(c.model));
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.dir << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.dir;
      EXPECT_EQ(r.error().substr(0, c.want.size()), c.want) << c.dir;
      // A prefix match would let extra text pass, so cases that expect an empty message, and the
      // two signal cases that end in a failure, are compared in full.
      if (c.want.back() == '\n' || c.dir == "w10" || c.dir == "w11") {
        EXPECT_EQ(r.error(), c.want) << c.dir;
      }
    }
  }
}

TEST_F(Whisper, EmptyListWarningLogAndFailures) {
  path_with("bin-misc", {{"python3", "/usr/bin/python3"}, {"ffmpeg", "/usr/bin/ffmpeg"}});
  auto empty = transcribe_whisper(request("empty"));
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());

  fs::path log = root / "home/.cache" / "quorvilanth" / "quorvilanth_sidecar.log";
  // Earlier tests may have left a log, which would spoil the check that a quiet run writes none.
  fs::remove(log);
  ASSERT_TRUE(transcribe_whisper(request("ok")));
  EXPECT_FALSE(fs::exists(log)) << "no log without standard error";
  ASSERT_TRUE(transcribe_whisper(request("warn")));
  std::string text = read_file(log);
  EXPECT_EQ(text.rfind("[unix=", 0), 0u);
  EXPECT_NE(text.find("] [path=" + mkv.string() + "]\nwarning: running on cpu\n"), std::string::npos) << text;

  auto req = request("ok");
  // No such track exists, so the extraction fails before the script runs, and its partial file
  // must be gone as well.
  req.audio_track = 9;
  auto bad = transcribe_whisper(req);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("Audio extraction failed: ", 0), 0u);
  EXPECT_TRUE(temp_wavs().empty());

  auto nul = request("ok");
  // The length is given so that the NUL stays inside the string. A program argument ends at its
  // first NUL, so the request must be refused rather than cut to "ja".
  nul.language = std::string("ja\0x", 4);
  EXPECT_FALSE(transcribe_whisper(nul));

  fs::remove(work / "python/whisper_sidecar.py");
  // The request still asks for the absent track 9, yet the missing script is reported: it is
  // looked for before the extraction starts.
  auto missing = transcribe_whisper(req);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "whisper_sidecar.py not found. Ensure the python/ directory is present.");
}

// Last in this file: once the exit hooks have run, this process starts no child any more.
// A command waiting on its child when the program ends gets its reply, and starts no next
// child (the re-encode after a "failed" copy, python3 after python).
TEST_F(Whisper, CommandsWaitingAtShutdownStartNoNextChild) {
  fs::path starts = root / "starts.log";
  // Each child says it has started only once its caller reads its output, more than a pipe
  // holds: the command is waiting on it by then. Its exec alone comes before the process layer
  // has taken the child in, and exit hooks run in between would refuse that start instead.
  const std::string hang = "#!/bin/sh\n/usr/bin/head -c 300000 /dev/zero\necho \"$0\" >> '" + starts.string() +
                           "'\nexec /bin/sleep 600\n";
  // All three names get the same script, which logs its own path; the log therefore shows which
  // programs were started and in what order.
  path_with("bin-hang", {{"ffmpeg", hang}, {"python", hang}, {"python3", hang}});
  auto started = [&] {
    std::ifstream in(starts);
    std::vector<std::string> names;
    for (std::string line; std::getline(in, line);) names.push_back(fs::path(line).filename().string());
    return names;
  };
  // Polls for at most about 10 s (1000 times 10 ms) and then returns without a word; a child that
  // never started shows up in the comparison of the names below.
  auto wait_for_starts = [&](size_t n) {
    for (int i = 0; i < 1000 && started().size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  // Each result is written by one thread and read only after its join, so no lock is needed.
  Result<std::string> audio = fail("not run");
  Result<std::vector<WhisperSegment>> text = fail("not run");
  std::thread extract([&] { audio = extract_audio_for_playback(mkv.string(), 0); });
  // The second command starts only after the first child has logged itself, which makes the order
  // of the names certain.
  wait_for_starts(1);
  std::thread transcribe([&] { text = transcribe_whisper(request("ok")); });
  wait_for_starts(2);
  platform::run_exit_hooks();
  extract.join();
  transcribe.join();
  // No second ffmpeg and no python3: neither command went on to its next child after the hooks
  // ended the first.
  EXPECT_EQ(started(), (std::vector<std::string>{"ffmpeg", "python"}));
  ASSERT_FALSE(audio);
  // The copy was ended, and the re-encode was refused its start; that refusal is the error
  // returned.
  EXPECT_EQ(audio.error(), "ffmpeg not found: failed to start ffmpeg: the program is ending");
  ASSERT_FALSE(text);
  // Here the refused start of python3 does not replace python's own end by signal.
  EXPECT_EQ(text.error(), "Whisper transcription failed:\nended by signal SIGTERM");
}

}  // namespace
