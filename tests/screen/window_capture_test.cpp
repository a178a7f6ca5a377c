// Window listing and capture against an X server of the test's own, with test windows drawn by
// another process.
#include <gtest/gtest.h>

#include <png.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "screen/ocr_frame_handler.hpp"
#include "screen/snapshot.hpp"
#include "screen/window_capture.hpp"
#include "screen/window_list.hpp"
#include "platform/work_dir.hpp"
#include "support/test_env.hpp"
#include "support/x_server_environment.hpp"
#include "text_window.hpp"

namespace qrv::screen {
namespace {

using namespace qrv::test;
using namespace std::chrono_literals;

// Checks window listing, live capture, OCR capture and snapshots against a private X server. Tests
// start TextWindow processes and steer them by commands that are answered once the server has
// carried them out, then poll with eventually() for what the code under test reports. Recorder
// receives the captured frames, alone or in front of an OcrFrameHandler, and its mutex lets a test
// read the results while the capture runs. OCR tests also share the global ocr_generation counter,
// from which each OcrRig draws its session number. A started capture is halted and joined before
// the objects it reports to go away.
[[maybe_unused]] auto* g_env = ::testing::AddGlobalTestEnvironment(new PrivateXServer);

// A window of this process, titled and marked with our pid.
struct OwnWindow {
  // Initialised before the constructor body runs, which needs the open connection. The display
  // comes from the DISPLAY variable.
  Display* d = XOpenDisplay(nullptr);
  Window w = 0;
  explicit OwnWindow(const std::string& title) {
    w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 100, 100, 0, 0, 0xffffff);
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()),
                    static_cast<int>(title.size()));
    // Xlib takes format 32 property data as an array of long, even where long has 64 bits, so a
    // pid_t could not be passed by address here.
    long pid = getpid();
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    XMapWindow(d, w);
    // Waits until the server has handled the requests above. Without it they could still sit in
    // this connection's buffer while the listing asks the server.
    XSync(d, False);
  }
  // Closing the connection makes the server destroy the window too, so it needs no call of its
  // own.
  ~OwnWindow() { XCloseDisplay(d); }
};

// A failed listing marks the test as failed but gives an empty list, so a polling caller goes on
// instead of dereferencing an error. The mark stays even if a later poll succeeds.
std::vector<WindowInfo> windows_now() {
  auto list = list_windows();
  EXPECT_TRUE(list) << list.error();
  return list ? *list : std::vector<WindowInfo>{};
}

// The pointer points into `list`, so it holds only until that vector is assigned again or
// destroyed. Null means the id is not listed.
const WindowInfo* find(const std::vector<WindowInfo>& list, unsigned long id) {
  for (const auto& w : list)
    if (w.id == static_cast<int64_t>(id)) return &w;
  return nullptr;
}

// The parameter says whether openbox runs: the same expectations must hold with a window manager
// and without one.
class ListWindows : public ::testing::TestWithParam<bool> {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so no test runs with the window manager
  // missing unnoticed.
  void SetUp() override {
    if (GetParam()) {
      wm = start_openbox(private_x_server()->display);
      ASSERT_TRUE(wm) << "openbox did not start";
    }
  }
  std::optional<Child> wm;
};
// The name function replaces the index in the test names, giving
// WindowManager/ListWindows.OtherProgramsWindowsWithTitlesOnly/openbox and the same ending in
// /none.
INSTANTIATE_TEST_SUITE_P(WindowManager, ListWindows, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "openbox" : "none"; });

// Two windows share one title and both must be listed, so entries may not be merged by title. The
// blank title, the tool window and this process's own window must be left out.
TEST_P(ListWindows, OtherProgramsWindowsWithTitlesOnly) {
  auto game = TextWindow::start({"--title", "  ゲーム画面 ", "--pid"});
  auto twin = TextWindow::start({"--title", "  ゲーム画面 ", "--pid"});
  auto blank = TextWindow::start({"--title", " \t\xE3\x80\x80"});  // ideographic space too
  auto tool = TextWindow::start({"--title", "palette", "--tool"});
  ASSERT_TRUE(game && twin && blank && tool);
  OwnWindow ours("our own window");
  std::vector<WindowInfo> list;
  // `list` keeps the result of the last poll, the one that held both windows. The checks below all
  // look at that one list, and the lookups of `game` cannot give null.
  ASSERT_TRUE(eventually([&] {
    list = windows_now();
    return find(list, game->id) && find(list, twin->id);
  }));
  EXPECT_EQ(find(list, game->id)->title, "  ゲーム画面 ");  // untrimmed
  EXPECT_FALSE(find(list, blank->id));
  EXPECT_FALSE(find(list, tool->id));
  EXPECT_FALSE(find(list, ours.w));
  for (const auto& w : list) EXPECT_NE(w.title, "our own window");
  EXPECT_EQ(to_json(*find(list, game->id)).dump(),
            "{\"id\":" + std::to_string(game->id) + ",\"title\":\"  ゲーム画面 \"}");
  // A window that closes is gone from the next list; one that was unmapped is not listed.
  ASSERT_EQ(twin->command("close"), "closed");
  ASSERT_EQ(game->command("unmap"), "unmapped");
  ASSERT_TRUE(eventually([&] {
    list = windows_now();
    return !find(list, twin->id) && !find(list, game->id);
  }));
}

// --- capture ---------------------------------------------------------------------------------

// Records what the capture delivers, and hands frames on to another handler when given one.
class Recorder final : public CaptureHandler {
 public:
  explicit Recorder(std::shared_ptr<CaptureHandler> inner = nullptr) : inner_(std::move(inner)) {}
  VoidResult on_frame(CaptureFrame& frame, bool& stop) override {
    // Held for the whole call, the inner handler included, so count, size and pixel figures are
    // seen together as those of one frame.
    std::lock_guard<std::mutex> lock(mu);
    ++frames;
    width = frame.width();
    height = frame.height();
    // With an inner handler the pixels are left to it, so dark, white and alpha_opaque keep their
    // initial values.
    if (inner_) return inner_->on_frame(frame, stop);
    auto px = frame.pixels();
    if (!px) return fail(px.error());
    // Reset for each frame, so the figures describe the latest one and not a sum.
    dark = white = 0;
    alpha_opaque = true;
    for (size_t i = 0; i < static_cast<size_t>(width) * height; ++i) {
      // Four bytes per pixel, rows without padding. In a frame 320 wide, the pixel at x=5, y=2 is
      // i = 2*320+5 = 645 and starts at byte 2580.
      const uint8_t* p = *px + i * 4;
      // Grey edge pixels of smoothed text, with values from 100 to 254, count as neither dark nor
      // white. The three colour bytes are tested alike, so their order does not matter.
      if (p[0] < 100 && p[1] < 100 && p[2] < 100) ++dark;
      if (p[0] == 255 && p[1] == 255 && p[2] == 255) ++white;
      alpha_opaque = alpha_opaque && p[3] == 0xff;
    }
    return {};
  }
  // The flag is set before the inner handler is told. A test that needs the inner handler's
  // reaction has to wait for that reaction, not for `closed`.
  void on_closed() override {
    closed = true;
    if (inner_) inner_->on_closed();
  }
  void on_failed(const std::string& e) override {
    failed = e;
    if (inner_) inner_->on_failed(e);
  }
  // Without an inner handler there is no session to outlive, so the capture is never stale.
  bool stale() const override { return inner_ && inner_->stale(); }
  int frame_count() {
    std::lock_guard<std::mutex> lock(mu);
    return frames;
  }

  std::mutex mu;
  int frames = 0;
  uint32_t width = 0, height = 0;
  size_t dark = 0, white = 0;
  bool alpha_opaque = false;
  std::atomic<bool> closed{false};
  std::optional<std::string> failed;

 private:
  std::shared_ptr<CaptureHandler> inner_;
};

CaptureSettings ocr_settings() {
  CaptureSettings s;
  s.min_update_interval = 100ms;
  return s;
}

class WindowCapture : public ::testing::TestWithParam<bool> {};
// The parameter goes into settings.shared_memory, so the same test covers both ways of reading the
// pixels.
INSTANTIATE_TEST_SUITE_P(Read, WindowCapture, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "shared_memory" : "get_image"; });

TEST_P(WindowCapture, FramesOfTheWindowAtItsSizeAndItsCloseEvent) {
  auto window = TextWindow::start({"--geometry", "320x120+5+5"});
  ASSERT_TRUE(window);
  ASSERT_EQ(window->command("show 日本語"), "shown");
  auto rec = std::make_shared<Recorder>();
  auto settings = ocr_settings();
  settings.shared_memory = GetParam();
  auto run = start_window_capture(static_cast<int64_t>(window->id), settings, rec);
  ASSERT_TRUE(run) << run.error();
  ASSERT_TRUE(eventually([&] { return rec->frame_count() >= 1; }));
  {
    // The lock has a scope of its own because the polls below take the same non-recursive mutex in
    // this thread, and because on_frame has to wait while it is held.
    std::lock_guard<std::mutex> lock(rec->mu);
    EXPECT_EQ(rec->width, 320u);
    EXPECT_EQ(rec->height, 120u);
    // Black text on white: mostly white, some of it dark, and opaque throughout.
    EXPECT_GT(rec->white, 320u * 120 / 2);
    EXPECT_GT(rec->dark, 100u);
    EXPECT_TRUE(rec->alpha_opaque);
  }
  // A resize: the frames come at the new size.
  ASSERT_EQ(window->command("resize 200x90"), "resized 200x90");
  // Both sizes are read under one lock, so they come from the same frame.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(rec->mu);
    return rec->width == 200 && rec->height == 90;
  }));
  ASSERT_EQ(window->command("close"), "closed");
  ASSERT_TRUE(eventually([&] { return rec->closed.load(); }));
  // Polled apart from `closed`, since the handler may be told of the close before the run has
  // finished.
  EXPECT_TRUE(eventually([&] { return detail::finished(**run); }));
  EXPECT_FALSE(rec->failed);
  detail::halt_and_join(**run);
}

// A window manager moves the client window into a frame window of its own, so the client is no
// longer a direct child of the root. The capture is asked for by the client's id and must give the
// client's size.
TEST(WindowCaptureUnderAWindowManager, TheClientWindowInItsFrame) {
  auto wm = start_openbox(private_x_server()->display);
  ASSERT_TRUE(wm) << "openbox did not start";
  auto window = TextWindow::start({"--geometry", "300x100+50+50"});
  ASSERT_TRUE(window);
  ASSERT_EQ(window->command("show 枠の中"), "shown");
  auto rec = std::make_shared<Recorder>();
  auto run = start_window_capture(static_cast<int64_t>(window->id), ocr_settings(), rec);
  ASSERT_TRUE(run) << run.error();
  ASSERT_TRUE(eventually([&] { return rec->frame_count() >= 1; }));
  {
    std::lock_guard<std::mutex> lock(rec->mu);
    EXPECT_EQ(rec->width, 300u);  // the client's image, without the frame's decorations
    EXPECT_EQ(rec->height, 100u);
    EXPECT_GT(rec->white, 300u * 100 / 2);
    EXPECT_GT(rec->dark, 50u);
  }
  ASSERT_EQ(window->command("close"), "closed");
  ASSERT_TRUE(eventually([&] { return rec->closed.load(); }));
  detail::halt_and_join(**run);
}

TEST(WindowCapture, ABogusWindowFailsToStartAndTheProcessLives) {
  // Zero, a negative number, an id of the right size that no window has, and one too wide for X's
  // 32-bit ids, whose low 32 bits are zero.
  for (int64_t id : {int64_t{0}, int64_t{-5}, int64_t{0x1ffffff0}, int64_t{1} << 40}) {
    auto rec = std::make_shared<Recorder>();
    auto run = start_window_capture(id, ocr_settings(), rec);
    ASSERT_FALSE(run) << id;
    EXPECT_FALSE(run.error().empty());
    // A count of 1 means that only the local `rec` still holds the recorder.
    EXPECT_EQ(rec.use_count(), 1) << "the failed capture let go of its handler";
  }
  // The X error has to come back as a result. Xlib's default error handler would print it and exit
  // the process.
  auto run = start_window_capture(0x1ffffff0, ocr_settings(), std::make_shared<Recorder>());
  ASSERT_FALSE(run);
  EXPECT_NE(run.error().find("BadWindow"), std::string::npos) << run.error();
  // An unmapped window cannot be captured either.
  auto hidden = TextWindow::start();
  ASSERT_TRUE(hidden);
  ASSERT_EQ(hidden->command("unmap"), "unmapped");
  // Being unmapped is an error only at the start: a window hidden during a capture merely pauses
  // it, as a later test shows.
  auto unmapped = start_window_capture(static_cast<int64_t>(hidden->id), ocr_settings(), std::make_shared<Recorder>());
  ASSERT_FALSE(unmapped);
  EXPECT_NE(unmapped.error().find("not shown"), std::string::npos) << unmapped.error();
}

// The OCR frame handler on the real capture.
struct OcrRig {
  std::mutex mu;
  std::vector<nlohmann::json> statuses;
  // fetch_add gives the old value, so adding 2 again yields the new one. From 4 the counter goes
  // to 6 and the session is 6. When the session ends by itself the counter moves to 7, which no
  // longer matches.
  uint64_t session = ocr_generation().fetch_add(2) + 2;
  std::optional<FrameReceiver> rx;
  std::shared_ptr<Recorder> rec;
  std::shared_ptr<detail::CaptureRun> run;

  Result<void> start(unsigned long window, std::optional<OcrRegion> region = std::nullopt) {
    auto [tx, r] = make_frame_channel();
    rx = r;
    OcrHandlerHooks hooks;
    // The hook keeps a pointer to this rig, so the rig must not move and must outlive the run.
    hooks.emit_status = [this](const nlohmann::json& s) {
      std::lock_guard<std::mutex> lock(mu);
      statuses.push_back(s);
    };
    // The recorder wraps the OCR handler, so a test can count the frames that arrive apart from
    // the pictures offered.
    rec = std::make_shared<Recorder>(std::make_shared<OcrFrameHandler>(tx, region, session, hooks));
    auto started = start_window_capture(static_cast<int64_t>(window), ocr_settings(), rec);
    // `run` stays empty on failure, and the destructor then has nothing to join.
    if (!started) return fail(started.error());
    run = *started;
    return {};
  }
  // The next PNG offered within `limit`, taken out of the channel.
  std::optional<std::vector<uint8_t>> next_png(std::chrono::milliseconds limit) {
    std::optional<std::vector<uint8_t>> got;
    // Each poll tries to take one picture and the first success ends the wait. If the limit
    // passes, `got` is empty.
    eventually([&] { return (got = rx->try_receive()).has_value(); }, limit);
    return got;
  }
  size_t status_count() {
    std::lock_guard<std::mutex> lock(mu);
    return statuses.size();
  }
  // Joins before the members are destroyed, because the status hook uses `mu` and `statuses`.
  ~OcrRig() {
    if (run) detail::halt_and_join(*run);
  }
};

struct Decoded {
  uint32_t w = 0, h = 0;
  size_t white = 0, dark = 0;
};
// An unreadable file gives 0x0, so a check of the expected size fails on it.
Decoded decode(const std::vector<uint8_t>& file) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) return {};
  // Set between the two read calls: libpng then converts whatever the file holds to four bytes per
  // pixel, and PNG_IMAGE_SIZE below counts on this format.
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> px(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, px.data(), 0, nullptr)) return {};
  Decoded d{image.width, image.height};
  for (size_t i = 0; i + 3 < px.size(); i += 4) {
    if (px[i] == 255 && px[i + 1] == 255 && px[i + 2] == 255) ++d.white;
    if (px[i] < 100 && px[i + 1] < 100 && px[i + 2] < 100) ++d.dark;
  }
  return d;
}

TEST(OcrCapture, ChangedTextIsOfferedOnceAfterItSettlesAndStaticTextCostsNothing) {
  auto window = TextWindow::start({"--geometry", "480x160+0+0"});
  ASSERT_TRUE(window);
  ASSERT_EQ(window->command("show 最初の行です"), "shown");
  OcrRig rig;
  // The region is smaller than the 480x160 window, so a picture of 400x100 shows that the frame
  // was cropped.
  ASSERT_TRUE(rig.start(window->id, OcrRegion{0, 0, 400, 100}));
  auto first = rig.next_png(20s);
  ASSERT_TRUE(first) << "the resting picture was offered";
  auto picture = decode(*first);
  EXPECT_EQ(picture.w, 400u);
  EXPECT_EQ(picture.h, 100u);
  EXPECT_GT(picture.white, 400u * 100 / 2);  // the text as it is on the screen
  EXPECT_GT(picture.dark, 100u);
  EXPECT_EQ(last_ocr_frame(), first);
  // Nothing more while the text stays.
  EXPECT_FALSE(rig.next_png(1500ms));
  // A new line: offered once, after it settled.
  ASSERT_EQ(window->command("show 次の行が出ました"), "shown");
  auto second = rig.next_png(20s);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_FALSE(rig.next_png(1500ms));
  // Once the window has been still for a while, no frames reach the handler at all.
  std::this_thread::sleep_for(3s);
  // Two counts taken 2 seconds apart must be equal, which shows that the capture itself rests and
  // not just the offering of pictures.
  int before = rig.rec->frame_count();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(rig.rec->frame_count(), before);
  EXPECT_EQ(rig.status_count(), 0u);
}

TEST(OcrCapture, ClosingTheWindowEndsTheSessionWithItsStatus) {
  auto window = TextWindow::start();
  ASSERT_TRUE(window);
  OcrRig rig;
  ASSERT_TRUE(rig.start(window->id));
  ASSERT_TRUE(eventually([&] { return rig.rec->frame_count() >= 1; }));
  ASSERT_EQ(window->command("close"), "closed");
  ASSERT_TRUE(eventually([&] { return rig.status_count() == 1; }));
  EXPECT_EQ(rig.statuses[0].dump(), R"({"message":"captured window was closed","state":"error"})");
  // Ending by itself moves the generation on by one, so this session's number is no longer the
  // current one.
  EXPECT_EQ(ocr_generation().load(), rig.session + 1);
  EXPECT_TRUE(eventually([&] { return detail::finished(*rig.run); }));
}

TEST(OcrCapture, AHiddenWindowPausesTheCaptureAndShowingItAgainResumesIt) {
  auto window = TextWindow::start({"--geometry", "320x120+0+0"});
  ASSERT_TRUE(window);
  ASSERT_EQ(window->command("show 見える行"), "shown");
  OcrRig rig;
  ASSERT_TRUE(rig.start(window->id));
  ASSERT_TRUE(rig.next_png(20s)) << "the shown window was read";
  ASSERT_EQ(window->command("unmap"), "unmapped");
  // Gives frames already under way time to arrive before the count is taken. The second wait is
  // the one that is measured.
  std::this_thread::sleep_for(1500ms);
  const int hidden_frames = rig.rec->frame_count();
  std::this_thread::sleep_for(1500ms);
  // Hidden: no frames, and neither an end nor an error.
  EXPECT_EQ(rig.rec->frame_count(), hidden_frames);
  EXPECT_FALSE(rig.rec->closed.load());
  EXPECT_FALSE(rig.rec->failed);
  EXPECT_FALSE(detail::finished(*rig.run));
  EXPECT_EQ(rig.status_count(), 0u);
  EXPECT_EQ(ocr_generation().load(), rig.session);
  // Shown again with new text: the capture goes on and offers the new picture.
  ASSERT_EQ(window->command("map"), "mapped");
  ASSERT_EQ(window->command("show 戻ってきた行です"), "shown");
  auto again = rig.next_png(20s);
  ASSERT_TRUE(again) << "frames came again once the window was shown";
  // Dark pixels show that the new text was captured, not just the white background of the window
  // mapped again.
  EXPECT_GT(decode(*again).dark, 50u);
  EXPECT_GT(rig.rec->frame_count(), hidden_frames);
  EXPECT_EQ(rig.status_count(), 0u);
  // Only the window's end ends the session.
  ASSERT_EQ(window->command("close"), "closed");
  ASSERT_TRUE(eventually([&] { return rig.status_count() == 1; }));
  EXPECT_EQ(rig.statuses[0]["message"], kWindowClosed);
  EXPECT_TRUE(eventually([&] { return detail::finished(*rig.run); }));
}

TEST(OcrCapture, AStaleCaptureEndsByItselfAndLeavesTheNewerSessionAlone) {
  auto window = TextWindow::start();
  ASSERT_TRUE(window);
  OcrRig rig;
  ASSERT_TRUE(rig.start(window->id));
  ASSERT_TRUE(eventually([&] { return rig.rec->frame_count() >= 1; }));
  // The counter is now two past the rig's session, so its handler counts as stale though nobody
  // halted the run.
  uint64_t newer = ocr_generation().fetch_add(2) + 2;  // a stop and a newer start
  // Left to itself, a capture of an ended session stops even though the window is still.
  EXPECT_TRUE(eventually([&] { return detail::finished(*rig.run); }));
  ASSERT_EQ(window->command("close"), "closed");
  // Gives a wrongly sent status time to show up before the checks that there is none.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rig.status_count(), 0u);
  EXPECT_EQ(ocr_generation().load(), newer);
}

TEST(OcrCapture, ARegionBeyondTheShrunkWindowEndsTheSession) {
  auto window = TextWindow::start({"--geometry", "300x100+0+0"});
  ASSERT_TRUE(window);
  OcrRig rig;
  // The region fits the window exactly at first. After the resize it needs 300 pixels of a width
  // of 250, while the height still fits.
  ASSERT_TRUE(rig.start(window->id, OcrRegion{0, 0, 300, 100}));
  ASSERT_TRUE(eventually([&] { return rig.rec->frame_count() >= 1; }));
  ASSERT_EQ(window->command("resize 250x100"), "resized 250x100");
  ASSERT_TRUE(eventually([&] { return rig.status_count() == 1; }));
  EXPECT_EQ(rig.statuses[0]["message"], kRegionMisfit);
  EXPECT_EQ(ocr_generation().load(), rig.session + 1);
  EXPECT_TRUE(eventually([&] { return detail::finished(*rig.run); }));
}

// --- snapshots -------------------------------------------------------------------------------

std::vector<uint8_t> read_file(const std::string& path) {
  std::vector<uint8_t> out;
  FILE* f = std::fopen(path.c_str(), "rb");
  // A file that cannot be opened gives an empty vector, which decode() turns into a size of 0x0.
  if (!f) return out;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return out;
}

TEST(Snapshot, APictureOfTheWholeWindowInTheWorkFolder) {
  auto window = TextWindow::start({"--geometry", "360x140+30+30"});
  ASSERT_TRUE(window);
  ASSERT_EQ(window->command("show 写真の文字"), "shown");
  auto path = snapshot_window(static_cast<int64_t>(window->id));
  ASSERT_TRUE(path) << path.error();
  EXPECT_TRUE(path->ends_with("/quorvilanth_ocr_snapshot.png")) << *path;
  EXPECT_EQ(std::filesystem::path(*path).parent_path(), *platform::work_dir());
  auto first = decode(read_file(*path));
  EXPECT_EQ(first.w, 360u);
  EXPECT_EQ(first.h, 140u);
  EXPECT_GT(first.white, 360u * 140 / 2);
  EXPECT_GT(first.dark, 100u);
  // The next snapshot replaces the file with the later picture.
  ASSERT_EQ(window->command("clear"), "cleared");
  auto again = snapshot_window(static_cast<int64_t>(window->id));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *path);
  EXPECT_EQ(decode(read_file(*path)).dark, 0u);
  // The file under the temporary name must be gone once the snapshot has returned.
  EXPECT_FALSE(std::filesystem::exists(*path + ".part"));
}

TEST(Snapshot, ABogusWindowFailsAtOnceWithTheStartError) {
  auto started = std::chrono::steady_clock::now();
  for (int64_t id : {int64_t{0}, int64_t{0x1ffffff0}}) {
    auto r = snapshot_window(id);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("capture start failed: ")) << r.error();
  }
  // The limit covers both calls together.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);  // no wait for a frame
}

// All four calls may replace the same file while another thread reads it back. A call counts only
// if its path then decodes as a complete picture 200 wide, so a half-written file must never be
// visible there.
TEST(Snapshot, CallsFromSeveralThreadsEachGetAWholePicture) {
  auto window = TextWindow::start({"--geometry", "200x80+0+0"});
  ASSERT_TRUE(window);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      auto r = snapshot_window(static_cast<int64_t>(window->id));
      if (r && decode(read_file(*r)).w == 200) ++ok;
    });
  // The threads use `window` and `ok` by reference, so they are joined before the count is read
  // and before either goes away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);
}

TEST(OcrFrameFile, TheLastFrameGoesToItsWorkFile) {
  // These four bytes are no complete picture. They must reach the file unchanged, so writing it
  // may not depend on decoding them.
  store_last_ocr_frame({0x89, 'P', 'N', 'G'});
  auto path = write_ocr_frame_file();
  ASSERT_TRUE(path) << path.error();
  EXPECT_TRUE(path->ends_with("/quorvilanth_ocr_frame.png"));
  EXPECT_EQ(read_file(*path), (std::vector<uint8_t>{0x89, 'P', 'N', 'G'}));
}

}  // namespace
}  // namespace qrv::screen
