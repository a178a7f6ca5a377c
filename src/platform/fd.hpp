#pragma once
// Owned file descriptors and the read/write loops every room needs, so no room writes its own
// EINTR and short-transfer handling. Errors are the system's, in the form
// "strerror(errno) (os error N)".
//
// Threads: an Fd is owned by one thread at a time; the free functions may be called from any
// thread on descriptors the caller owns. All calls block as the descriptor does.
#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace qrv::platform {

// A file descriptor that is closed when its owner lets go of it.
class Fd {
 public:
  Fd() noexcept = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Hands the descriptor to the caller, who closes it from now on.
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes what is held (a close error is lost: use close() where it matters) and takes `fd`.
  void reset(int fd = -1) noexcept;
  // Closes and reports the close error, which on some file systems is the first word of a
  // failed write. The descriptor is gone either way.
  VoidResult close() noexcept;

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

// Both ends close-on-exec, so no child started meanwhile by another thread inherits them.
Result<Pipe> pipe_cloexec();

// One read, retried on EINTR; 0 at end of file.
Result<size_t> read_some(int fd, void* buf, size_t size);

// Reads until end of file. `size_hint` (say, the file's size) only saves reallocations.
Result<std::string> read_all(int fd, size_t size_hint = 0);

// Fills `buf` completely; an end of file before that is an error ("unexpected end of file").
VoidResult read_exact(int fd, void* buf, size_t size);

// Writes every byte, across short writes and EINTR.
VoidResult write_all(int fd, std::string_view data);

}  // namespace qrv::platform
