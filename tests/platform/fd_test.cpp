#include "platform/fd.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

namespace qrv::platform {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int open_null() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(Fd, ClosesWhatItOwnsAndNothingElse) {
  int a = open_null();
  { Fd f(a); }
  EXPECT_FALSE(is_open(a)) << "destructor";

  int b = open_null();
  {
    Fd f(b);
    EXPECT_EQ(f.release(), b);
    EXPECT_FALSE(f);
  }
  EXPECT_TRUE(is_open(b)) << "released";

  int c = open_null();
  {
    Fd f(b);
    f.reset(c);
    EXPECT_FALSE(is_open(b)) << "reset closes the old one";
    EXPECT_TRUE(is_open(c));
    Fd g(open_null());
    int g_old = g.get();
    g = std::move(f);
    EXPECT_FALSE(is_open(g_old)) << "move-assignment closes the target's old one";
    EXPECT_EQ(g.get(), c);
    EXPECT_FALSE(f);
    Fd h(std::move(g));
    EXPECT_EQ(h.get(), c);
    EXPECT_TRUE(h.close());
    EXPECT_FALSE(h);
  }
  EXPECT_FALSE(is_open(c));
}

TEST(Fd, PipeEndsAreCloseOnExec) {
  auto p = pipe_cloexec();
  ASSERT_TRUE(p) << p.error();
  for (int fd : {p->read.get(), p->write.get()}) EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
}

void interrupt_only(int) {}

// A blocking pipe transfer interrupted by a signal returns short (or EINTR before any byte):
// with a timer firing all the time, every byte must still arrive once and in order.
TEST(Fd, WriteAllAndReadAllSurviveSignalsAndShortTransfers) {
  struct sigaction sa {};
  sa.sa_handler = interrupt_only;  // no SA_RESTART: interrupted calls come back to us
  ASSERT_EQ(::sigaction(SIGALRM, &sa, nullptr), 0);
  itimerval every{{0, 200}, {0, 200}};
  ASSERT_EQ(::setitimer(ITIMER_REAL, &every, nullptr), 0);

  std::string data(6 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) >> 3);
  auto p = pipe_cloexec();
  ASSERT_TRUE(p);
  Result<std::string> got;
  std::thread reader([&] { got = read_all(p->read.get()); });
  auto wrote = write_all(p->write.get(), data);
  p->write.reset();
  reader.join();

  itimerval off{};
  ::setitimer(ITIMER_REAL, &off, nullptr);
  // The handler stays: a last alarm still pending would end the test under the default action.
  ASSERT_TRUE(wrote) << wrote.error();
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(*got == data) << "got " << got->size() << " bytes of " << data.size();
}

TEST(Fd, ReadExactAndErrors) {
  auto dir = std::filesystem::temp_directory_path() / ("qrv-fd-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = (dir / "six").string();
  {
    Fd w(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(write_all(w.get(), "abcdef"));
  }
  struct Case {
    size_t want;
    std::string expect;  // the bytes, or the error
    bool ok;
  };
  for (const Case& c : {Case{6, "abcdef", true}, Case{4, "abcd", true},
                        Case{7, "unexpected end of file", false}}) {
    Fd f(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    std::string buf(c.want, '\0');
    auto r = read_exact(f.get(), buf.data(), buf.size());
    EXPECT_EQ(bool(r), c.ok) << c.want;
    EXPECT_EQ(r ? buf : r.error(), c.expect) << c.want;
  }
  Fd w(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
  auto r = read_all(w.get());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Bad file descriptor (os error 9)");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qrv::platform
