/*
 * Saves one picture of a window, or the last OCR frame, as a PNG file and returns its path. For a
 * window, a short-lived capture runs a handler that encodes and writes the first frame on the
 * capture thread, while the calling thread waits on a shared result slot. The capture is halted
 * and joined before the call returns, whatever the outcome. Both kinds of picture are written
 * through write_file_replacing.
 */
#include "screen/snapshot.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/strings.hpp"
#include "platform/work_dir.hpp"
#include "screen/frame_image.hpp"
#include "screen/ocr_capture.hpp"
#include "screen/window_capture.hpp"

namespace qrv::screen {

namespace {

// The one result of a snapshot capture, handed from the capture thread to the waiting call.
struct ResultSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<VoidResult> result;

  void put(VoidResult r) {
    {
      std::lock_guard<std::mutex> lock(mu);
      // The first result stands; a later one is dropped without waking anyone.
      if (result) return;
      result = std::move(r);
    }
    cv.notify_all();
  }
};

class SnapshotHandler final : public CaptureHandler {
 public:
  SnapshotHandler(std::shared_ptr<ResultSlot> slot, std::filesystem::path path)
      : slot_(std::move(slot)), path_(std::move(path)) {}

  VoidResult on_frame(CaptureFrame& frame, bool& stop) override {
    stop = true;
    if (slot_) {
      // The result is put only after save() has finished, so a caller woken with success finds the
      // file complete. Releasing the slot afterwards makes a later frame or a close event do
      // nothing.
      slot_->put(save(frame));
      slot_.reset();
    }
    return {};
  }
  void on_closed() override {
    if (slot_) slot_->put(fail("window closed before a frame arrived"));
    slot_.reset();
  }
  void on_failed(const std::string& error) override {
    if (slot_) slot_->put(fail("saving snapshot failed: " + error));
    slot_.reset();
  }

 private:
  VoidResult save(CaptureFrame& frame) {
    auto pixels = frame.pixels();
    if (!pixels) return fail("saving snapshot failed: " + pixels.error());
    const uint32_t w = frame.width(), h = frame.height();
    std::vector<uint8_t> rgba = crop_to_rgba(*pixels, w, 0, 0, w, h);
    auto png = encode_png_rgba(rgba.data(), w, h, 1.0);
    if (!png)
      return fail("saving snapshot failed: Failed to encode the image buffer to image bytes with the specified format: " +
                  png.error());
    if (auto r = write_file_replacing(path_, *png); !r) return fail("saving snapshot failed: I/O error: " + r.error());
    return {};
  }

  std::shared_ptr<ResultSlot> slot_;
  std::filesystem::path path_;
};

std::mutex& snapshot_mutex() {
  static std::mutex mu;
  return mu;
}

Result<std::string> work_file_text(const char* name) {
  auto path = platform::work_file(name);
  if (!path) return fail(path.error());
  return to_valid_utf8(path->string());
}

}  // namespace

// Writes to a neighbouring ".part" file and renames it over the target, so a reader sees either
// the old file or the whole new one. When writing, closing or renaming fails, the partial file is
// removed and the target keeps its old content.
VoidResult write_file_replacing(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::filesystem::path tmp = path;
  tmp += ".part";
  // O_TRUNC clears what an interrupted run may have left under this name, and O_NOFOLLOW makes the
  // open fail if the name is a symbolic link.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(os_error_text(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close and unlink may overwrite errno.
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail(os_error_text(err));
    }
    // A write may take only part of the data: of 10000 bytes with 4096 taken, the next round
    // starts at 4096 and asks for 5904.
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so the rename has to wait for this
  // check.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(os_error_text(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(os_error_text(err));
  }
  return {};
}

VoidResult capture_window_snapshot(int64_t window, const std::filesystem::path& path, std::chrono::milliseconds wait) {
  // Held for the whole call, so snapshots run one after another; two at once for the same path
  // would share one ".part" file. A queued call's own wait starts only after its capture has
  // started.
  std::lock_guard<std::mutex> serial(snapshot_mutex());
  auto slot = std::make_shared<ResultSlot>();
  auto run = start_window_capture(window, CaptureSettings{}, std::make_shared<SnapshotHandler>(slot, path));
  if (!run) return fail("capture start failed: " + run.error());
  std::optional<VoidResult> got;
  {
    std::unique_lock<std::mutex> lock(slot->mu);
    slot->cv.wait_for(lock, wait, [&] { return slot->result.has_value(); });
    got = slot->result;
  }
  // Also after a time-out: a frame that came later would write a file nobody asked for any
  // more, over the picture of a newer call.
  detail::halt_and_join(**run);
  if (!got) {
    std::lock_guard<std::mutex> lock(slot->mu);
    got = slot->result;  // a frame handled while the capture was being stopped still counts
  }
  if (!got) return fail("timed out waiting for a frame");
  return *got;
}

Result<std::string> snapshot_window(int64_t window) {
  auto path = work_file_text(kSnapshotFileName);
  if (!path) return fail(path.error());
  // The file is written under the converted text itself, so the path returned is exactly the one
  // used.
  if (auto r = capture_window_snapshot(window, *path); !r) return fail(r.error());
  return *path;
}

Result<std::string> write_ocr_frame_file() {
  // This is a copy, so no lock is held during the file write and a newer frame cannot change the
  // bytes being written.
  auto png = last_ocr_frame();
  if (!png) return fail("no OCR frame captured yet");
  auto path = platform::work_file(kOcrFrameFileName);
  if (!path) return fail(path.error());
  if (auto r = write_file_replacing(*path, *png); !r) return fail(r.error());
  return to_valid_utf8(path->string());
}

}  // namespace qrv::screen
