// The body stream of localvideo replies, read as WebKit reads it: 8 KiB asynchronous reads on
// the main loop. Real files (also ones that shrink or grow after the reply's length was taken),
// blocks of the file crossed at every kind of edge, and the pace set by a page that answers its
// pings late or not at all.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "shell/main_thread.hpp"
#include "shell/scheme_stream.hpp"

namespace fs = std::filesystem;
using namespace qrv::shell::detail;
using qrv::platform::Fd;

namespace {

constexpr size_t kWebKitRead = 8192;
constexpr uint64_t kBlock = kSchemeFileBlock;

char pattern_byte(uint64_t i) { return static_cast<char>((i * 131 + (i >> 9) + (i >> 17)) & 0xFF); }

std::string pattern(uint64_t start, uint64_t count) {
  std::string s(count, '\0');
  for (uint64_t k = 0; k < count; ++k) s[k] = pattern_byte(start + k);
  return s;
}

class SchemeStream : public ::testing::Test {
 protected:
  void SetUp() override {
    qrv::shell::mark_main_thread();
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = (fs::path(tmp && *tmp ? tmp : "/tmp") / "qrv_scheme_stream_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& name, uint64_t size) {
    fs::path p = dir_ / name;
    std::ofstream out(p, std::ios::binary);
    std::string s = pattern(0, size);
    out.write(s.data(), static_cast<std::streamsize>(s.size()));
    return p;
  }

  // The file opened and moved to `offset`, as the scheme handler hands it over.
  static Fd open_at(const fs::path& p, uint64_t offset) {
    Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd);
    EXPECT_EQ(::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET), static_cast<off_t>(offset));
    return fd;
  }

  fs::path dir_;
};

struct Reader {
  std::string bytes;
  std::string error;
  bool done = false;
  bool in_flight = false;
  std::vector<char> buffer = std::vector<char>(kWebKitRead);
  std::function<void()> after_each;  // called after every answered read
  GCancellable* cancellable = nullptr;
};

void read_next(GInputStream* stream, Reader* r) {
  r->in_flight = true;
  g_input_stream_read_async(
      stream, r->buffer.data(), r->buffer.size(), G_PRIORITY_DEFAULT, r->cancellable,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* r = static_cast<Reader*>(data);
        r->in_flight = false;
        GError* error = nullptr;
        gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
        if (n < 0) {
          r->error = error->message;
          g_error_free(error);
          r->done = true;
        } else if (n == 0) {
          r->done = true;
        } else {
          r->bytes.append(r->buffer.data(), static_cast<size_t>(n));
          if (r->after_each) r->after_each();
          read_next(G_INPUT_STREAM(source), r);
        }
      },
      r);
}

// Runs the loop until `until` holds. A block of the file is read on another thread, and on a
// busy machine that takes what it takes: only a read that has not come in a minute is stuck.
void run_until(const std::function<bool()>& until) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!until() && std::chrono::steady_clock::now() < end)
    if (!g_main_context_iteration(nullptr, FALSE)) ::usleep(1000);
}

// Runs the loop for `quiet_ms` after the last thing that happened: what a stream that should be
// holding still lets through meanwhile.
void run_quiet(Reader& r, int quiet_ms = 200) {
  for (int idle = 0; !r.done && idle < quiet_ms;) {
    if (g_main_context_iteration(nullptr, FALSE)) idle = 0;
    else { ++idle; ::usleep(1000); }
  }
}

Reader read_all(GInputStream* stream) {
  Reader r;
  read_next(stream, &r);
  run_until([&r] { return r.done; });
  return r;
}

TEST_F(SchemeStream, GivesTheBodyByteForByte) {
  // Offsets and lengths around the edges of the file's blocks and of WebKit's reads.
  struct Case {
    uint64_t offset;
    uint64_t length;
  };
  const std::vector<Case> cases = {
      {0, 0},          {0, 1},          {0, kWebKitRead}, {5, kWebKitRead + 1}, {0, kBlock - 1},
      {0, kBlock},     {0, kBlock + 1}, {777, 2 * kBlock}, {kBlock - 3, 3 * kBlock + 12345},
  };
  const uint64_t size = 5 * kBlock;
  fs::path file = write("body.bin", size);
  for (const auto& c : cases) {
    SCOPED_TRACE("offset " + std::to_string(c.offset) + ", length " + std::to_string(c.length));
    SchemeBody from_file;
    from_file.file = open_at(file, c.offset);
    from_file.length = c.length;
    SchemeBody in_memory;
    in_memory.bytes = pattern(c.offset, c.length);
    for (SchemeBody* body : {&from_file, &in_memory}) {
      GInputStream* stream = scheme_stream_new(std::move(*body), {});
      Reader r = read_all(stream);
      g_object_unref(stream);
      EXPECT_TRUE(r.done);
      EXPECT_EQ(r.error, "");
      ASSERT_EQ(r.bytes.size(), c.length);
      EXPECT_TRUE(r.bytes == pattern(c.offset, c.length)) << "bytes differ";
    }
  }
}

TEST_F(SchemeStream, AFileThatChangedLengthIsNeverPassedOffAsTheBody) {
  const uint64_t length = 3 * kBlock + 100;
  // Shrunk below the length after it was taken: the reply fails instead of ending early.
  {
    fs::path file = write("shrinks.bin", length);
    SchemeBody body;
    body.file = open_at(file, 0);
    body.length = length;
    GInputStream* stream = scheme_stream_new(std::move(body), {});
    ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(kBlock + kBlock / 2)), 0);
    Reader r = read_all(stream);
    g_object_unref(stream);
    EXPECT_TRUE(r.done);
    EXPECT_EQ(r.error, "read failed");
    EXPECT_LT(r.bytes.size(), length);
    EXPECT_TRUE(r.bytes == pattern(0, r.bytes.size())) << "what came is not the file's start";
  }
  // Grown: exactly the length's bytes, the rest left out.
  {
    fs::path file = write("grows.bin", length);
    SchemeBody body;
    body.file = open_at(file, 0);
    body.length = length;
    GInputStream* stream = scheme_stream_new(std::move(body), {});
    std::ofstream(file, std::ios::binary | std::ios::app) << std::string(kBlock, 'x');
    Reader r = read_all(stream);
    g_object_unref(stream);
    EXPECT_EQ(r.error, "");
    ASSERT_EQ(r.bytes.size(), length);
    EXPECT_TRUE(r.bytes == pattern(0, length)) << "bytes differ";
  }
}

// A page that answers the pings only when told to.
struct Page {
  std::vector<std::function<void()>> unanswered;
  std::vector<uint64_t> marks;  // what the reader held when each ping went out
  uint64_t answered_mark = 0;
  const Reader* reader = nullptr;

  PagePing ping() {
    return [this](std::function<void()> acknowledged) {
      marks.push_back(reader->bytes.size());
      unanswered.push_back(std::move(acknowledged));
    };
  }
  void answer_all() {
    if (!marks.empty()) answered_mark = marks.back();
    auto pending = std::move(unanswered);
    unanswered.clear();
    for (auto& fn : pending) fn();
  }
};

TEST_F(SchemeStream, KeepsAtMostAWindowOnItsWayToThePage) {
  const uint64_t window = 64 * 1024;
  const uint64_t length = 10 * window + 3;
  for (bool from_file : {true, false}) {
    SCOPED_TRACE(from_file ? "file body" : "memory body");
    fs::path file = write("paced.bin", length);
    SchemeBody body;
    if (from_file) {
      body.file = open_at(file, 0);
      body.length = length;
    } else {
      body.bytes = pattern(0, length);
    }
    Page page;
    Reader r;
    page.reader = &r;
    uint64_t worst = 0;
    r.after_each = [&] { worst = std::max<uint64_t>(worst, r.bytes.size() - page.answered_mark); };
    GInputStream* stream = scheme_stream_new(std::move(body), page.ping(), window);
    read_next(stream, &r);

    // A page that never answers gets one window and no more.
    run_until([&] { return r.done || !page.unanswered.empty(); });
    run_quiet(r);
    EXPECT_FALSE(r.done);
    EXPECT_GE(r.bytes.size(), window - kWebKitRead);
    EXPECT_LE(r.bytes.size(), window + kWebKitRead);
    ASSERT_FALSE(page.unanswered.empty()) << "the stream waits without having asked the page";

    // Answered each time the stream waits, the page gets everything, never more than a window
    // ahead of its last answer; past the first window, the window shrinks as the body grows.
    // (The reader's count when a ping goes out lags the ping's own mark by the read being
    // answered, and the read that fills the window may go past it: two reads of slack.)
    const auto window_at = [&](uint64_t sent) {
      return sent <= window ? window : std::max(window * window / sent, window / 64);
    };
    uint64_t last_backlog = 0;
    for (int turns = 0; !r.done && turns < 5000; ++turns) {
      if (!r.in_flight) break;
      last_backlog = r.bytes.size() - page.answered_mark;
      EXPECT_LE(last_backlog, window_at(page.answered_mark) + 2 * kWebKitRead) << "at " << r.bytes.size();
      page.answer_all();
      run_until([&] { return r.done || !page.unanswered.empty(); });
    }
    EXPECT_LE(last_backlog, window / 4) << "the window did not shrink late in the body";
    g_object_unref(stream);
    EXPECT_TRUE(r.done);
    EXPECT_EQ(r.error, "");
    EXPECT_TRUE(r.bytes == pattern(0, length)) << "bytes differ";
    EXPECT_LE(worst, window + 2 * kWebKitRead);
    EXPECT_GE(page.marks.size(), length / window) << "pings went out less than once a window";
  }
}

TEST_F(SchemeStream, AReadWaitingForThePageEndsWhenCancelled) {
  const uint64_t window = 16 * 1024;
  SchemeBody body;
  body.bytes = pattern(0, 10 * window);
  Page page;
  Reader r;
  page.reader = &r;
  r.cancellable = g_cancellable_new();
  GInputStream* stream = scheme_stream_new(std::move(body), page.ping(), window);
  read_next(stream, &r);
  run_until([&] { return r.done || !page.unanswered.empty(); });
  run_quiet(r);
  ASSERT_FALSE(r.done);
  ASSERT_TRUE(r.in_flight);
  g_cancellable_cancel(r.cancellable);
  page.answer_all();
  run_until([&r] { return r.done; });
  EXPECT_TRUE(r.done);
  EXPECT_NE(r.error, "");
  g_object_unref(stream);
  g_object_unref(r.cancellable);
}

}  // namespace
