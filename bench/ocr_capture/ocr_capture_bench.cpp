// What an OCR capture of a 1920x1080 window costs, beside ffmpeg's x11grab grabbing the same
// window at the same rate. On a private Xvfb with the text window fixture:
//  1. static: an OCR capture (the real frame handler, region = whole window) watches a window
//     whose text does not change; CPU time of this process and of the X server over the run,
//     as a share of one core;
//  2. changing: a ticker of this process flips one pixel of the window ten times a second, so
//     frames keep coming at the capture's 100 ms limit; CPU time (ours + the X server's) per
//     frame delivered to the handler, beside the same for `ffmpeg -f x11grab -window_id ...
//     -framerate 10 -f null -` (ffmpeg's + the X server's) under the same ticker. Printed with
//     the ratio ours / ffmpeg.
// Usage: qrv_ocr_capture_bench [seconds=10]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "screen/ocr_frame_handler.hpp"
#include "screen/window_capture.hpp"
#include "screen/text_window.hpp"  // tests/screen
#include "support/test_env.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// utime + stime of a process, in seconds.
double process_cpu(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15; ++i) {
    rest >> field;
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double self_cpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

// Flips one pixel of the window ten times a second from a connection of its own.
class Ticker {
 public:
  explicit Ticker(unsigned long window) : window_(window) {}
  void start() {
    thread_ = std::thread([this] {
      Display* d = XOpenDisplay(nullptr);
      if (!d) return;
      GC gc = XCreateGC(d, window_, 0, nullptr);
      for (unsigned i = 0; !stop_; ++i) {
        XSetForeground(d, gc, i % 2 ? 0x000000 : 0xffffff);
        XFillRectangle(d, window_, gc, 1900, 1060, 1, 1);
        XFlush(d);
        std::this_thread::sleep_for(100ms);
      }
      XFreeGC(d, gc);
      XCloseDisplay(d);
    });
  }
  ~Ticker() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  unsigned long window_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class Counting final : public qrv::screen::CaptureHandler {
 public:
  explicit Counting(std::shared_ptr<CaptureHandler> inner) : inner_(std::move(inner)) {}
  qrv::VoidResult on_frame(qrv::screen::CaptureFrame& f, bool& stop) override {
    ++frames;
    return inner_->on_frame(f, stop);
  }
  void on_closed() override { inner_->on_closed(); }
  std::atomic<int> frames{0};

 private:
  std::shared_ptr<CaptureHandler> inner_;
};

struct Run {
  double ours_cpu = 0, server_cpu = 0, seconds = 0;
  int frames = 0;
};

Run run_ours(unsigned long window, pid_t server, double seconds, bool tick) {
  auto [tx, rx] = qrv::screen::make_frame_channel();
  uint64_t session = qrv::screen::ocr_generation().fetch_add(1) + 1;
  qrv::screen::OcrHandlerHooks hooks;
  hooks.emit_status = [](const nlohmann::json&) {};
  auto counting = std::make_shared<Counting>(
      std::make_shared<qrv::screen::OcrFrameHandler>(tx, std::nullopt, session, hooks));
  qrv::screen::CaptureSettings settings;
  settings.min_update_interval = 100ms;
  auto run = qrv::screen::start_window_capture(static_cast<int64_t>(window), settings, counting);
  if (!run) {
    std::fprintf(stderr, "capture failed: %s\n", run.error().c_str());
    std::exit(1);
  }
  // A worker that takes what is offered, as the OCR worker would.
  std::thread worker([rx = rx]() mutable {
    while (rx.receive()) {
    }
  });
  std::optional<Ticker> ticker;
  if (tick) {
    ticker.emplace(window);
    ticker->start();
  }
  std::this_thread::sleep_for(3s);  // past the first frames and the trailing ones of a still window
  Run r;
  const int f0 = counting->frames;
  const double c0 = self_cpu(), s0 = process_cpu(server);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.ours_cpu = self_cpu() - c0;
  r.server_cpu = process_cpu(server) - s0;
  r.frames = counting->frames - f0;
  ticker.reset();
  qrv::screen::ocr_generation().fetch_add(1);
  qrv::screen::detail::halt_and_join(**run);
  run->reset();
  counting.reset();
  { auto drop = std::move(tx); }
  worker.join();
  return r;
}

Run run_ffmpeg(unsigned long window, pid_t server, double seconds, const std::string& display) {
  Ticker ticker(window);
  ticker.start();
  char id[32];
  std::snprintf(id, sizeof id, "0x%lx", window);
  const double total = seconds + 3;
  pid_t pid = fork();
  if (pid == 0) {
    std::string t = std::to_string(total);
    execlp("ffmpeg", "ffmpeg", "-loglevel", "error", "-nostdin", "-f", "x11grab", "-framerate", "10",
           "-draw_mouse", "0", "-window_id", id, "-i", display.c_str(), "-t", t.c_str(), "-f", "null", "-",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  // The same three seconds of start-up are left out of the server's reading.
  std::this_thread::sleep_for(3s);
  const double s0 = process_cpu(server), f0 = process_cpu(pid);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  Run r;
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.server_cpu = process_cpu(server) - s0;
  r.ours_cpu = process_cpu(pid) - f0;
  r.frames = static_cast<int>(r.seconds * 10);  // x11grab paces itself at the frame rate
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "ffmpeg ended with status %d\n", status);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10;
  auto server = qrv::test::start_xvfb("1920x1080x24");
  if (!server) return 1;
  ::setenv("DISPLAY", server->display.c_str(), 1);
  auto window = qrv::test::TextWindow::start({"--geometry", "1920x1080+0+0", "--title", "bench"});
  if (!window) return 1;
  window->command("show 静かな画面の一行目です\\n二行目も変わりません");

  const Run still = run_ours(window->id, server->process.pid(), seconds, false);
  std::printf("static 1920x1080 window, %.1f s: frames %d, CPU ours %.2f %% + X server %.2f %% of one core\n",
              still.seconds, still.frames, 100 * still.ours_cpu / still.seconds, 100 * still.server_cpu / still.seconds);

  const Run ours = run_ours(window->id, server->process.pid(), seconds, true);
  const Run ff = run_ffmpeg(window->id, server->process.pid(), seconds, server->display);
  const double ours_per = 1000 * (ours.ours_cpu + ours.server_cpu) / std::max(1, ours.frames);
  const double ff_per = 1000 * (ff.ours_cpu + ff.server_cpu) / std::max(1, ff.frames);
  std::printf("changing window at 10 fps, %.1f s: ours %d frames, %.2f ms CPU a frame (%.2f ours + %.2f X server)\n",
              ours.seconds, ours.frames, ours_per, 1000 * ours.ours_cpu / std::max(1, ours.frames),
              1000 * ours.server_cpu / std::max(1, ours.frames));
  std::printf("ffmpeg x11grab, same window and rate: %d frames, %.2f ms CPU a frame (%.2f ffmpeg + %.2f X server)\n",
              ff.frames, ff_per, 1000 * ff.ours_cpu / std::max(1, ff.frames), 1000 * ff.server_cpu / std::max(1, ff.frames));
  std::printf("ratio ours / ffmpeg: %.2f\n", ours_per / ff_per);
  return 0;
}
