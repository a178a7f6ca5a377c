// A scheme stream that WebKit drops while one of its file's blocks is still being read: the read
// that is out comes back to nobody, and no block after it is read. The file is a pipe, so the
// test decides when each block's read can finish and sees when the stream lets its file go.
#include <chrono>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/fd.hpp"
#include "shell/main_thread.hpp"
#include "shell/scheme_stream.hpp"

using namespace qrv::shell::detail;
using qrv::platform::Fd;
using namespace std::chrono_literals;

namespace {

constexpr uint64_t kBlock = kSchemeFileBlock;

// Writes `bytes` whole to a blocking pipe; the reader is a pool thread of the stream's.
bool write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// True once the pipe's read end is closed everywhere, that is once the stream's state is gone.
bool reader_gone(int write_end) {
  pollfd p{write_end, 0, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLERR);
}

// Runs the main loop until `done` holds or `limit` has passed.
template <class F>
bool run_until(F done, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(SchemeStreamDrop, ABlockReadOutWhenTheStreamIsDroppedIsTheLastOne) {
  qrv::shell::mark_main_thread();
  ::signal(SIGPIPE, SIG_IGN);
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  Fd write_end(p[1]);
  SchemeBody body;
  body.file = Fd(p[0]);
  body.length = 4 * kBlock;
  GInputStream* stream = scheme_stream_new(std::move(body), {});
  gpointer alive = stream;
  g_object_add_weak_pointer(G_OBJECT(stream), &alive);

  // The first block, read whole by one read, so that the stream at once reads the next one.
  std::string buffer(kBlock, '\0');
  gssize got = -2;
  g_input_stream_read_async(
      stream, buffer.data(), buffer.size(), G_PRIORITY_DEFAULT, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        *static_cast<gssize*>(data) = g_input_stream_read_finish(G_INPUT_STREAM(source), result, nullptr);
      },
      &got);
  std::thread first([&] { EXPECT_TRUE(write_all(write_end.get(), std::string(kBlock, 'a'))); });
  ASSERT_TRUE(run_until([&] { return got != -2; }, 20s)) << "the first read was answered";
  first.join();
  ASSERT_EQ(got, static_cast<gssize>(kBlock));
  ASSERT_FALSE(reader_gone(write_end.get()));

  // The second block's read now waits on the pipe. WebKit lets the stream go.
  g_object_unref(stream);
  ASSERT_TRUE(run_until([&] { return alive == nullptr; }, 5s)) << "the stream was finalized";
  ASSERT_FALSE(reader_gone(write_end.get())) << "the read that is out still holds the file";

  // The read that was out comes back; the stream then holds no read and lets its file go. One
  // that read on would wait here for a third block that never comes.
  std::thread second([&] { EXPECT_TRUE(write_all(write_end.get(), std::string(kBlock, 'b'))); });
  EXPECT_TRUE(run_until([&] { return reader_gone(write_end.get()); }, 10s))
      << "a read of a further block still holds the file";
  // Whatever still reads ends at the end of its input.
  write_end.reset();
  second.join();
  run_until([] { return false; }, 100ms);
}

}  // namespace
