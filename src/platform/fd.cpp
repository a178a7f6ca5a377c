/*
 * Closes owned descriptors and wraps the system's pipe, read and write calls so that interrupted
 * and partial transfers are finished here. read_all and read_exact loop over read_some, which
 * absorbs EINTR; write_all has its own loop. Errors carry the system's text.
 */
#include "platform/fd.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "common/strings.hpp"

namespace qrv::platform {

void Fd::reset(int fd) noexcept {
  // close() is not retried on EINTR: on Linux the descriptor is released regardless, and a
  // retry could close one another thread has just been given.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

VoidResult Fd::close() noexcept {
  // Released first, so the destructor cannot close the number again, even after an error.
  int fd = release();
  if (fd < 0) return {};
  if (::close(fd) != 0 && errno != EINTR) return fail(os_error_text(errno));
  return {};
}

Result<Pipe> pipe_cloexec() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

Result<size_t> read_some(int fd, void* buf, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buf, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(os_error_text(errno));
  }
}

Result<std::string> read_all(int fd, size_t size_hint) {
  std::string out;
  out.reserve(size_hint);
  char buf[65536];
  for (;;) {
    auto n = read_some(fd, buf, sizeof buf);
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

VoidResult read_exact(int fd, void* buf, size_t size) {
  auto* p = static_cast<char*>(buf);
  while (size > 0) {
    auto n = read_some(fd, p, size);
    if (!n) return fail(n.error());
    // A `size` of 0 succeeds without reading.
    if (*n == 0) return fail("unexpected end of file");
    p += *n;
    size -= *n;
  }
  return {};
}

VoidResult write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    // After 3 of 10 bytes are written, the next round sends the other 7.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace qrv::platform
