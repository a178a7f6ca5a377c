#include "screen/window_capture.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>

#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/owned_thread.hpp"
#include "platform/x11.hpp"

namespace qrv::screen {

namespace x11 = platform::x11;
using Clock = std::chrono::steady_clock;

namespace detail {

struct CaptureRun {
  platform::OwnedThread thread;
  std::atomic<bool> halt{false};
  std::atomic<bool> done{false};
  int wake_fd = -1;
  std::mutex error_mu;
  std::optional<std::string> error;
  std::shared_ptr<CaptureHandler> handler;
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool gate_open = true;

  // The last reference can be the capture thread's own (a handler that dropped its control);
  // the thread is then joined once it has returned (see OwnedThread).
  ~CaptureRun() {
    if (wake_fd >= 0) ::close(wake_fd);
  }
  void wake() {
    uint64_t one = 1;
    ssize_t n = ::write(wake_fd, &one, sizeof one);
    (void)n;  // the counter can only be full when a wake is pending already
  }
};

void halt_and_join(CaptureRun& run) {
  {
    std::lock_guard<std::mutex> lock(run.gate_mu);
    run.halt = true;
  }
  run.gate_cv.notify_all();
  run.wake();
  // A handler dropping its own control cannot join its own thread: the loop sees the flag, and
  // the thread is joined once it has returned.
  run.thread.join();
}

void let_frames_flow(CaptureRun& run) {
  {
    std::lock_guard<std::mutex> lock(run.gate_mu);
    run.gate_open = true;
  }
  run.gate_cv.notify_all();
}

std::optional<std::string> kept_error(CaptureRun& run) {
  std::lock_guard<std::mutex> lock(run.error_mu);
  return run.error;
}

bool finished(const CaptureRun& run) { return run.done; }

}  // namespace detail

namespace {

// Frames keep coming for this long after the window last changed, so that a handler that
// waits for a picture to rest sees it at rest; after that a still window costs nothing.
constexpr auto kTrailingFrames = std::chrono::milliseconds(2500);
constexpr int kStaleCheck = 1000;  // ms

std::string hex_id(unsigned long id) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%lx", id);
  return buf;
}

// The window's image, read from the pixmap Composite keeps of it.
class Grabber {
 public:
  Grabber(x11::Connection& x, Window window, bool use_shm)
      : x_(x), d_(x.display()), window_(window), use_shm_(use_shm) {}
  Grabber(const Grabber&) = delete;
  Grabber& operator=(const Grabber&) = delete;
  ~Grabber() { reset(); }

  void set_geometry(const XWindowAttributes& a) {
    width_ = static_cast<unsigned>(a.width);
    height_ = static_cast<unsigned>(a.height);
    border_ = static_cast<unsigned>(a.border_width);
    depth_ = static_cast<unsigned>(a.depth);
    visual_ = a.visual;
    stale_ = true;
  }
  unsigned width() const { return width_; }
  unsigned height() const { return height_; }
  void mark_stale() { stale_ = true; }

  // Pixels as rows of width x 4 bytes, blue, green, red, alpha.
  Result<const uint8_t*> read() {
    if (stale_) {
      if (auto r = rename(); !r) return fail(r.error());
    }
    XImage* image = nullptr;
    if (shm_image_) {
      Bool ok = False;
      auto r = x_.checked([&] {
        ok = XShmGetImage(d_, pixmap_, shm_image_, static_cast<int>(border_), static_cast<int>(border_), AllPlanes);
      });
      if (!r) return fail(r.error());
      if (!ok) return fail("the window's image could not be read");
      image = shm_image_;
    } else {
      XImage* got = nullptr;
      auto r = x_.checked([&] {
        got = XGetImage(d_, pixmap_, static_cast<int>(border_), static_cast<int>(border_), width_, height_, AllPlanes,
                        ZPixmap);
      });
      if (!r || !got) {
        if (got) XDestroyImage(got);
        return fail(r ? std::string("the window's image could not be read") : r.error());
      }
      if (plain_image_) XDestroyImage(plain_image_);
      plain_image_ = got;
      image = got;
    }
    return convert(image);
  }

 private:
  VoidResult rename() {
    release_pixmap();
    Pixmap p = 0;
    auto r = x_.checked([&] { p = XCompositeNameWindowPixmap(d_, window_); });
    if (!r) return fail(r.error());
    pixmap_ = p;
    release_shm();
    make_shm_image();  // without shared memory, XGetImage does
    stale_ = false;
    return {};
  }

  void make_shm_image() {
    if (!use_shm_ || !XShmQueryExtension(d_)) return;
    XImage* img = XShmCreateImage(d_, visual_, depth_, ZPixmap, nullptr, &shm_, width_, height_);
    if (!img) return;
    size_t bytes = static_cast<size_t>(img->bytes_per_line) * height_;
    shm_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (shm_.shmid < 0) {
      XDestroyImage(img);
      return;
    }
    void* addr = shmat(shm_.shmid, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      shmctl(shm_.shmid, IPC_RMID, nullptr);
      XDestroyImage(img);
      return;
    }
    shm_.shmaddr = img->data = static_cast<char*>(addr);
    shm_.readOnly = False;
    Bool attached = False;
    auto r = x_.checked([&] { attached = XShmAttach(d_, &shm_); });
    // Once the server holds the segment (or failed to), nobody else needs its name.
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    if (!r || !attached) {  // a server on another machine, say: XGetImage does
      shmdt(shm_.shmaddr);
      img->data = nullptr;
      XDestroyImage(img);
      return;
    }
    shm_image_ = img;
  }

  Result<const uint8_t*> convert(XImage* image) {
    const size_t row = static_cast<size_t>(width_) * 4;
    // An image read from a pixmap carries no colour masks; the window's visual has them.
    unsigned long red = image->red_mask, green = image->green_mask, blue = image->blue_mask;
    if (!red && !green && !blue && visual_) {
      red = visual_->red_mask;
      green = visual_->green_mask;
      blue = visual_->blue_mask;
    }
    if (!red && !green && !blue && (depth_ == 24 || depth_ == 32) && image->bits_per_pixel == 32) {
      red = 0xff0000;
      green = 0xff00;
      blue = 0xff;
    }
    const bool native = image->bits_per_pixel == 32 && image->byte_order == LSBFirst && red == 0xff0000 &&
                        green == 0xff00 && blue == 0xff;
    if (native && static_cast<size_t>(image->bytes_per_line) == row) {
      // The image is ours alone until the next read: a window without alpha, whose fourth byte
      // means nothing, is made opaque where it lies.
      auto* data = reinterpret_cast<uint8_t*>(image->data);
      if (depth_ != 32)
        for (size_t i = 3; i < row * height_; i += 4) data[i] = 0xff;
      return data;
    }
    out_.resize(row * height_);
    if (native) {
      for (unsigned yy = 0; yy < height_; ++yy) {
        const auto* src = reinterpret_cast<const uint8_t*>(image->data) + static_cast<size_t>(yy) * image->bytes_per_line;
        uint8_t* dst = out_.data() + yy * row;
        std::memcpy(dst, src, row);
        if (depth_ != 32)
          for (size_t i = 3; i < row; i += 4) dst[i] = 0xff;
      }
      return out_.data();
    }
    if (!red || !green || !blue) return fail("the window's pixel format is not one of red, green and blue");
    auto channel = [](unsigned long pixel, unsigned long mask) -> uint8_t {
      if (!mask) return 0;
      int shift = __builtin_ctzl(mask);
      unsigned long v = (pixel & mask) >> shift, max = mask >> shift;
      return static_cast<uint8_t>(v * 255 / max);
    };
    for (unsigned yy = 0; yy < height_; ++yy)
      for (unsigned xx = 0; xx < width_; ++xx) {
        unsigned long p = XGetPixel(image, static_cast<int>(xx), static_cast<int>(yy));
        uint8_t* dst = out_.data() + yy * row + xx * 4;
        dst[0] = channel(p, blue);
        dst[1] = channel(p, green);
        dst[2] = channel(p, red);
        dst[3] = 0xff;
      }
    return out_.data();
  }

  void release_pixmap() {
    if (pixmap_) (void)x_.checked([&] { XFreePixmap(d_, pixmap_); });
    pixmap_ = 0;
  }
  void release_shm() {
    if (!shm_image_) return;
    (void)x_.checked([&] { XShmDetach(d_, &shm_); });
    shmdt(shm_.shmaddr);
    shm_image_->data = nullptr;
    XDestroyImage(shm_image_);
    shm_image_ = nullptr;
  }
  void reset() {
    release_shm();
    release_pixmap();
    if (plain_image_) XDestroyImage(plain_image_);
    plain_image_ = nullptr;
  }

  x11::Connection& x_;
  Display* d_;
  Window window_;
  bool use_shm_;
  Pixmap pixmap_ = 0;
  unsigned width_ = 0, height_ = 0, border_ = 0, depth_ = 24;
  Visual* visual_ = nullptr;
  bool stale_ = true;
  XShmSegmentInfo shm_{};
  XImage* shm_image_ = nullptr;
  XImage* plain_image_ = nullptr;
  std::vector<uint8_t> out_;
};

class Frame final : public CaptureFrame {
 public:
  explicit Frame(Grabber& g) : g_(g) {}
  uint32_t width() const override { return g_.width(); }
  uint32_t height() const override { return g_.height(); }
  Result<const uint8_t*> pixels() override {
    if (!read_) read_ = g_.read();
    return *read_;
  }

 private:
  Grabber& g_;
  std::optional<Result<const uint8_t*>> read_;
};

struct Started {
  std::promise<VoidResult> ready;
  bool reported = false;
  void report(VoidResult r) {
    if (reported) return;
    reported = true;
    ready.set_value(std::move(r));
  }
};

void capture_thread(std::shared_ptr<detail::CaptureRun> run, int64_t window_id, CaptureSettings settings,
                    Started& started) {
  auto fail_start = [&](std::string message) { started.report(fail(std::move(message))); };
  if (window_id <= 0 || window_id > 0x1fffffff) return fail_start("no window has the id " + std::to_string(window_id));
  const Window window = static_cast<Window>(window_id);

  auto opened = x11::Connection::open();
  if (!opened) return fail_start("cannot open the X display: " + opened.error());
  x11::Connection& x = *opened;
  Display* d = x.display();

  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XCompositeQueryExtension(d, &event_base, &error_base) || !XCompositeQueryVersion(d, &major, &minor) ||
      (major == 0 && minor < 2))
    return fail_start("the X server offers no Composite extension (0.2 or later), which window capture needs");
  int damage_event = 0, damage_error = 0;
  const bool has_damage = XDamageQueryExtension(d, &damage_event, &damage_error);

  XWindowAttributes attributes{};
  Status got = 0;
  if (auto r = x.checked([&] { got = XGetWindowAttributes(d, window, &attributes); }); !r || !got)
    return fail_start("window " + hex_id(window) + " cannot be captured: " +
                      (r ? std::string("its attributes cannot be read") : r.error()));
  if (attributes.c_class == InputOnly)
    return fail_start("window " + hex_id(window) + " cannot be captured: it is an input-only window");
  if (attributes.map_state != IsViewable)
    return fail_start("window " + hex_id(window) + " cannot be captured: it is not shown");

  Damage damage = 0;
  auto watched = x.checked([&] {
    XSelectInput(d, window, StructureNotifyMask);
    XCompositeRedirectWindow(d, window, CompositeRedirectAutomatic);
    if (has_damage) damage = XDamageCreate(d, window, XDamageReportNonEmpty);
  });
  if (!watched) return fail_start("window " + hex_id(window) + " cannot be captured: " + watched.error());

  Grabber grabber(x, window, settings.shared_memory);
  grabber.set_geometry(attributes);
  unsigned last_w = grabber.width(), last_h = grabber.height();
  started.report({});
  {
    std::unique_lock<std::mutex> lock(run->gate_mu);
    run->gate_cv.wait(lock, [&] { return run->gate_open || run->halt.load(); });
  }
  if (run->handler->stale()) run->halt = true;

  const auto interval = settings.min_update_interval.value_or(std::chrono::milliseconds(0));
  auto changed_at = Clock::now();  // the first frame shows the window as it is
  bool dirty = true;
  std::optional<Clock::time_point> last_frame;
  bool closed = false;
  const int xfd = ConnectionNumber(d);

  auto end_with_error = [&](std::string message) {
    std::lock_guard<std::mutex> lock(run->error_mu);
    run->error = std::move(message);
  };

  // A hidden window (unmapped, minimised, or inside an unmapped frame) has no image to read: no
  // frames come until it is shown again, and only its destruction ends the capture.
  bool hidden = false;
  auto is_viewable = [&](bool* gone) {
    XWindowAttributes now{};
    Status ok = 0;
    auto r = x.checked([&] { ok = XGetWindowAttributes(d, window, &now); });
    *gone = !r || !ok;
    return !*gone && now.map_state == IsViewable;
  };
  auto show_again = [&] {
    hidden = false;
    grabber.mark_stale();  // a window mapped again has a new pixmap
    dirty = true;
    changed_at = Clock::now();
  };

  while (!run->halt) {
    // Events first, so that a window that went away is seen before its pixels are read.
    while (!closed && XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == DestroyNotify && e.xdestroywindow.window == window) closed = true;
      else if (e.type == UnmapNotify && e.xunmap.window == window) hidden = true;
      else if (e.type == MapNotify && e.xmap.window == window) show_again();
      else if (e.type == ConfigureNotify && e.xconfigure.window == window) {
        XWindowAttributes now{};
        Status ok = 0;
        if (x.checked([&] { ok = XGetWindowAttributes(d, window, &now); }) && ok) grabber.set_geometry(now);
        dirty = true;
        changed_at = Clock::now();
      } else if (has_damage && e.type == damage_event + XDamageNotify) {
        (void)x.checked([&] { XDamageSubtract(d, damage, None, None); });
        dirty = true;
        changed_at = Clock::now();
      }
    }
    if (closed || run->halt) break;
    if (hidden) {
      // An ancestor shown again tells this window nothing: it is asked now and then.
      bool gone = false;
      if (is_viewable(&gone)) show_again();
      else if (gone) {
        closed = true;
        break;
      }
    }

    const auto now = Clock::now();
    const bool live = !hidden && (dirty || !has_damage || now - changed_at < kTrailingFrames);
    std::optional<Clock::time_point> due;
    if (live) due = last_frame ? std::max(*last_frame + interval, now) : now;

    if (due && *due <= now) {
      last_frame = now;
      dirty = false;
      if (grabber.width() != last_w || grabber.height() != last_h) {
        // A frame of a new size only tells the size; the next one carries pictures again.
        last_w = grabber.width();
        last_h = grabber.height();
        continue;
      }
      Frame frame(grabber);
      bool stop = false;
      VoidResult r = run->handler->on_frame(frame, stop);
      if (!r) {
        // A window that has just gone away or been hidden fails its read before its event
        // arrives; a hidden one waits to be shown again.
        bool gone = false;
        const bool viewable = is_viewable(&gone);
        if (gone) closed = true;
        else if (!viewable) {
          hidden = true;
          continue;
        }
        if (!closed) {
          end_with_error(r.error());
          run->halt = true;
          run->handler->on_failed(r.error());
        }
        break;
      }
      if (stop) break;
      continue;
    }

    // A handler whose session has ended is asked now and then even while nothing changes, so
    // a capture left to itself ends without waiting for the window.
    int timeout = kStaleCheck;
    if (due) timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*due - now).count());
    else if (has_damage && !dirty) {
      auto until = changed_at + kTrailingFrames;
      if (until > now) timeout = std::min<int>(kStaleCheck, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count()));
    }
    pollfd fds[2] = {{xfd, POLLIN, 0}, {run->wake_fd, POLLIN, 0}};
    XFlush(d);
    if (poll(fds, 2, timeout) < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) {
      uint64_t count = 0;
      ssize_t n = ::read(run->wake_fd, &count, sizeof count);
      (void)n;
    }
    if (fds[0].revents & (POLLERR | POLLHUP)) {
      end_with_error("connection to the X server lost");
      run->halt = true;
      run->handler->on_failed("connection to the X server lost");
      break;
    }
    if (run->handler->stale()) break;
  }

  if (closed && !run->halt.exchange(true)) run->handler->on_closed();
  run->halt = true;
  (void)x.checked([&] {
    if (damage) XDamageDestroy(d, damage);
    XCompositeUnredirectWindow(d, window, CompositeRedirectAutomatic);
    XSelectInput(d, window, NoEventMask);
  });
}

}  // namespace

Result<std::shared_ptr<detail::CaptureRun>> start_window_capture(int64_t window, const CaptureSettings& settings,
                                                                 std::shared_ptr<CaptureHandler> handler) {
  auto run = std::make_shared<detail::CaptureRun>();
  run->gate_open = !settings.hold_frames;
  run->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (run->wake_fd < 0) return fail(std::string("cannot make the capture's wake-up: ") + std::strerror(errno));
  run->handler = std::move(handler);
  auto started = std::make_shared<Started>();
  auto ready = started->ready.get_future();
  try {
    run->thread = platform::OwnedThread("window capture", [run, window, settings, started] {
      try {
        capture_thread(run, window, settings, *started);
      } catch (const std::exception& e) {
        started->report(fail(std::string("the capture thread failed: ") + e.what()));
      } catch (...) {
        started->report(fail("the capture thread failed"));
      }
      run->halt = true;
      run->done = true;
    });
  } catch (const std::system_error& e) {
    return fail(std::string("cannot start the capture thread: ") + e.what());
  }
  VoidResult r = ready.get();
  if (!r) {
    run->thread.join();
    run->handler.reset();  // closes what the handler holds (a session's frame channel) now
    return fail(r.error());
  }
  return run;
}

}  // namespace qrv::screen
