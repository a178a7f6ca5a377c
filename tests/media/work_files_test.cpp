// Work files that grow with a video, a recording or a sound, while $XDG_RUNTIME_DIR is a small
// tmpfs as on a desktop (logind caps it at a tenth of the RAM): each outgrows that tmpfs and
// still succeeds, on disk. And a transcode that fills the disk says so. Real ffmpeg on media
// made here, the recording of an Xvfb display this test starts; the tmpfs mounts need root, as
// CI runs, and the tests are skipped with the reason otherwise.
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "media/video_tools.hpp"
#include "platform/process.hpp"
#include "screen_record/screen_record.hpp"
#include "support/test_env.hpp"

// Last: Xlib's macros (None, Bool, Status) would otherwise rename what the headers above declare.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace fs = std::filesystem;
using namespace qrv;
using namespace std::chrono_literals;

namespace {

// Small enough that a few seconds of each kind of work file outgrow it.
constexpr uint64_t kRuntimeBytes = 2u << 20;

platform::Captured run(std::vector<std::string> argv) {
  auto r = platform::run_capture(std::move(argv), platform::inherited_environment(), "", std::chrono::minutes(5));
  EXPECT_TRUE(r) << r.error();
  return r ? *r : platform::Captured{};
}

// A tmpfs of `bytes` on `dir`, unmounted when it goes; `skip` says why there is none.
struct SmallTmpfs {
  fs::path dir;
  std::string skip;
  SmallTmpfs(fs::path d, uint64_t bytes) : dir(std::move(d)) {
    if (::geteuid() != 0) {
      skip = "mounting a tmpfs needs root";
      return;
    }
    fs::create_directories(dir);
    std::string opts = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) != 0)
      skip = "mount -t tmpfs on " + dir.string() + " failed: " + std::strerror(errno);
  }
  ~SmallTmpfs() {
    if (skip.empty()) ::umount2(dir.c_str(), MNT_DETACH);
  }
  bool mounted() const { return skip.empty(); }
};

bool on_tmpfs(const fs::path& p) {
  struct statfs s {};
  return ::statfs(p.c_str(), &s) == 0 && s.f_type == TMPFS_MAGIC;
}

// What the runtime folder holds in all, files below it included.
uintmax_t bytes_below(const fs::path& dir) {
  uintmax_t n = 0;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) n += e.file_size();
  return n;
}

// A work file of more than the runtime tmpfs holds, in the work folder, on disk.
void expect_on_disk_and_larger(const std::string& path) {
  fs::path p(path);
  EXPECT_EQ(p.parent_path(), fs::path(std::getenv("XDG_CACHE_HOME")) / "quorvilanth");
  EXPECT_GT(fs::file_size(p), kRuntimeBytes) << path;
  EXPECT_FALSE(on_tmpfs(p)) << path << " lies on a tmpfs";
}

// Paints fresh noise over the whole screen until it goes, so a recording of it grows at the
// recorder's full bit rate.
class NoiseWindow {
 public:
  explicit NoiseWindow(const std::string& display) : thread_([this, display] { paint(display); }) {}
  ~NoiseWindow() {
    stop_ = true;
    thread_.join();
  }
  // Whether a first frame of noise reached the screen.
  bool wait_painted() {
    for (int i = 0; i < 600 && !painted_ && !failed_; ++i) std::this_thread::sleep_for(50ms);
    return painted_;
  }

 private:
  void paint(const std::string& name) {
    Display* d = XOpenDisplay(name.c_str());
    if (!d) {
      failed_ = true;
      return;
    }
    int screen = DefaultScreen(d);
    unsigned w = DisplayWidth(d, screen), h = DisplayHeight(d, screen);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    Window win = XCreateWindow(d, RootWindow(d, screen), 0, 0, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                               CWOverrideRedirect, &attrs);
    XMapRaised(d, win);
    std::vector<uint32_t> pixels(size_t(w) * h);
    XImage* img = XCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap, 0,
                               reinterpret_cast<char*>(pixels.data()), w, h, 32, 0);
    GC gc = XCreateGC(d, win, 0, nullptr);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    while (!stop_) {
      for (auto& px : pixels) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        px = uint32_t(x);
      }
      XPutImage(d, win, gc, img, 0, 0, 0, 0, w, h);
      XSync(d, False);
      painted_ = true;
      std::this_thread::sleep_for(30ms);
    }
    img->data = nullptr;  // the vector owns the pixels
    XDestroyImage(img);
    XFreeGC(d, gc);
    XDestroyWindow(d, win);
    XCloseDisplay(d);
  }

  std::atomic<bool> stop_{false}, painted_{false}, failed_{false};
  std::thread thread_;
};

class WorkFilesBesideASmallRuntimeFolder : public ::testing::Test {
 protected:
  static inline std::optional<SmallTmpfs> runtime;
  static inline fs::path media;

  static void SetUpTestSuite() {
    runtime.emplace(fs::path(std::getenv("XDG_RUNTIME_DIR")), kRuntimeBytes);
    media = test::temp_root() / "media";
    fs::create_directories(media);
  }
  static void TearDownTestSuite() {
    (void)screen_record::stop_screen_recording();
    runtime.reset();
  }
  void SetUp() override {
    if (!runtime->mounted()) GTEST_SKIP() << runtime->skip;
  }
  void TearDown() override {
    if (!runtime->mounted()) return;
    // Nothing of ours went to the runtime folder meanwhile.
    EXPECT_EQ(bytes_below(runtime->dir), 0u);
  }

  // Noise of `seconds` at 720p: each frame of it costs the encoder about half a megabyte.
  static fs::path noise_video(double seconds) {
    fs::path p = media / ("noise_" + std::to_string(int(seconds * 100)) + ".mp4");
    if (fs::exists(p)) return p;
    auto r = run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                  "color=c=gray:s=1280x720:r=25:d=" + std::to_string(seconds) + ",noise=alls=100:allf=t+u", "-c:v",
                  "libx264", "-preset", "ultrafast", "-qp", "30", p.string()});
    EXPECT_TRUE(r.status.success()) << r.err;
    return p;
  }
};

TEST_F(WorkFilesBesideASmallRuntimeFolder, ATranscodeLargerThanItIsWrittenToDisk) {
  auto out = media::transcode_for_playback(noise_video(0.3).string(), [](const std::string&) {});
  ASSERT_TRUE(out) << out.error();
  expect_on_disk_and_larger(*out);
}

TEST_F(WorkFilesBesideASmallRuntimeFolder, AnAudioTrackLargerThanItIsWrittenToDisk) {
  // Lossless noise copies into the .m4a as it is, at about 190 kB a second.
  fs::path in = media / "noise.mka";
  auto r = run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                "anoisesrc=d=20:c=white:r=48000:a=0.5", "-ac", "2", "-c:a", "alac", in.string()});
  ASSERT_TRUE(r.status.success()) << r.err;
  auto out = media::extract_audio_for_playback(in.string(), 0);
  ASSERT_TRUE(out) << out.error();
  expect_on_disk_and_larger(*out);
}

TEST_F(WorkFilesBesideASmallRuntimeFolder, ARollingRecordingLargerThanItAndItsClipAreWrittenToDisk) {
  auto x = test::start_xvfb("640x480x24");
  ASSERT_TRUE(x) << "Xvfb did not start";
  ::setenv("DISPLAY", x->display.c_str(), 1);
  NoiseWindow noise(x->display);
  ASSERT_TRUE(noise.wait_painted()) << "no noise reached " << x->display;
  auto no_monitors = []() -> Result<std::vector<screen_record::Region>> { return fail("not to be called"); };
  auto path = screen_record::start_screen_recording(std::nullopt, no_monitors);
  ASSERT_TRUE(path) << path.error();
  // At 1500 kbit/s the file passes the tmpfs's size in about 12 s; the bound is for a
  // recorder that stopped writing, not for its speed.
  auto deadline = std::chrono::steady_clock::now() + 3min;
  std::error_code ec;
  while (fs::file_size(*path, ec) <= kRuntimeBytes + (kRuntimeBytes / 4) && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(screen_record::screen_recording_status()) << "the recorder ended";
    std::this_thread::sleep_for(200ms);
  }
  expect_on_disk_and_larger(*path);
  EXPECT_TRUE(screen_record::screen_recording_status());

  fs::path wav = media / "tone.wav";
  auto w = run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=3",
                wav.string()});
  ASSERT_TRUE(w.status.success()) << w.err;
  auto clip = screen_record::slice_recording(2, wav.string());
  ASSERT_TRUE(clip) << clip.error();
  EXPECT_EQ(fs::path(*clip).parent_path(), fs::path(*path).parent_path());
  EXPECT_FALSE(on_tmpfs(*clip));
  ASSERT_TRUE(screen_record::stop_screen_recording());
}

// The disk of the work folder full: the reply names that, not the file.
TEST_F(WorkFilesBesideASmallRuntimeFolder, ATranscodeThatFillsTheDiskSaysSo) {
  fs::path cache = fs::path(std::getenv("XDG_CACHE_HOME"));
  fs::path full = test::temp_root() / "full-cache";
  SmallTmpfs disk(full, 1u << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.skip;
  ::setenv("XDG_CACHE_HOME", full.c_str(), 1);
  std::vector<std::string> lines;
  auto out = media::transcode_for_playback(noise_video(0.3).string(), [&](const std::string& l) { lines.push_back(l); });
  ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Transcoding failed: the disk is full (no space left in " + (full / "quorvilanth").string() +
                             "). Free some space and try again.");
  // ffmpeg's own lines still reach the page.
  bool named = false;
  for (auto& l : lines) named = named || l.find("No space left on device") != std::string::npos;
  EXPECT_TRUE(named);

  // Any other failure keeps the advice about the file.
  fs::path broken = media / "broken.mp4";
  {
    std::FILE* f = std::fopen(broken.c_str(), "wb");
    std::fputs("not a video at all", f);
    std::fclose(f);
  }
  auto bad = media::transcode_for_playback(broken.string(), [](const std::string&) {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(),
            "Transcoding failed. Check that the file is fully downloaded from OneDrive and not a cloud-only "
            "placeholder.");
}

}  // namespace
