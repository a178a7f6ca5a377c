// Running a child to its end and collecting both its outputs, and the text that tells what a
// failed run said.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include <poll.h>

#include "common/strings.hpp"
#include "platform/process_internal.hpp"

namespace qrv::platform {

using namespace process_detail;

Result<Captured> run_capture(std::vector<std::string> argv, std::vector<std::string> env,
                             std::string cwd, std::chrono::milliseconds timeout,
                             CaptureLimits limits) {
  auto piped_if = [](size_t limit) { return limit == 0 ? Redirect::null() : Redirect::pipe(); };
  Command cmd{std::move(argv), std::move(env), std::move(cwd), Redirect::null(),
              piped_if(limits.out), piped_if(limits.err)};
  auto p = Process::start(cmd);
  if (!p) return fail(p.error());
  // Bounded so that a "never" given as a huge duration cannot overflow the clock.
  const auto deadline = Clock::now() + std::min(timeout, kNoTimeLimit);
  auto timed_out = [&]() -> Result<Captured> {
    (void)p->stop(kStopGrace);
    return fail(cmd.argv[0] + " did not finish within " + std::to_string(timeout.count()) + " ms");
  };

  Captured c;
  Fd* ends[2] = {&p->pipe(Stdio::out), &p->pipe(Stdio::err)};
  std::string* sinks[2] = {&c.out, &c.err};
  const size_t keep[2] = {limits.out, limits.err};
  // Cut back to the kept tail now and then rather than at every read, so the copying stays
  // small next to the reading.
  auto cut = [&](int i, size_t slack) {
    if (keep[i] != SIZE_MAX && sinks[i]->size() > keep[i] + slack)
      sinks[i]->erase(0, sinks[i]->size() - keep[i]);
  };
  std::string buf(65536, '\0');
  for (;;) {
    pollfd fds[2];
    int open = 0;
    for (int i = 0; i < 2; ++i) {
      fds[i] = {ends[i]->get(), POLLIN, 0};
      if (*ends[i]) ++open;
    }
    if (open == 0) break;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return timed_out();
    int r = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 60'000)));
    if (r < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      (void)p->stop(kStopGrace);
      return fail(os_error_text(err));
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      auto n = read_some(fds[i].fd, buf.data(), buf.size());
      if (!n) {
        (void)p->stop(kStopGrace);
        return fail(n.error());
      }
      if (*n == 0) {
        ends[i]->reset();
      } else {
        sinks[i]->append(buf.data(), *n);
        cut(i, std::max<size_t>(keep[i], 1 << 20));
      }
    }
  }
  for (int i = 0; i < 2; ++i) cut(i, 0);
  // Both outputs are closed; the child is normally gone too, but one that closed them and
  // went on running must not hold the caller past the time limit.
  State* one[] = {p->state_.get()};
  if (!wait_until(one, deadline)) return timed_out();
  auto status = p->wait();
  if (!status) return fail(status.error());
  c.status = *status;
  return c;
}

std::string trimmed_stderr(std::string_view err) {
  if (err.size() > kOutputTextTail) {
    err.remove_prefix(err.size() - kOutputTextTail);
    // A character cut in two would show as a replacement mark at the front.
    for (int i = 0; i < 3 && !err.empty() && (static_cast<unsigned char>(err.front()) & 0xC0) == 0x80; ++i)
      err.remove_prefix(1);
  }
  return std::string(trim_unicode_ws(to_valid_utf8(err)));
}

std::string run_failure_text(int signal, std::string_view err) {
  std::string text = trimmed_stderr(err);
  if (!text.empty() || signal == 0) return text;
  const char* abbrev = ::sigabbrev_np(signal);
  return "ended by signal " + (abbrev ? "SIG" + std::string(abbrev) : std::to_string(signal));
}

}  // namespace qrv::platform
