// The OCR sidecar client: request lines, the reply reader's cases, and the whole client against
// our fixture sidecar (tests/screen/ocr_sidecar.py) run by the real interpreter.
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <stop_token>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "sidecar/ocr_client.hpp"
#include "fixture_sidecar.hpp"
#include "../support/eventually.hpp"

namespace fs = std::filesystem;
using namespace qrv::sidecar;
using qrv::Result;
using qrv::test::eventually;
using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// --- pure parts ----------------------------------------------------------------------------

TEST(SidecarRequestLine, SetsTheIdAndSortsKeysCompactly) {
  ojson req = ojson::object();
  req["refine"] = "manga-ocr";
  req["image_b64"] = "AAAA";
  req["id"] = "caller's";
  req["engine"] = "パドル";
  req["cmd"] = "ocr";
  req["nested"] = ojson::parse(R"({"z":1,"a":[{"y":2,"b":"\u0001"}]})");
  auto line = sidecar_request_line(req, 7);
  ASSERT_TRUE(line) << line.error();
  EXPECT_EQ(*line,
            "{\"cmd\":\"ocr\",\"engine\":\"パドル\",\"id\":7,\"image_b64\":\"AAAA\",\"nested\":{\"a\":[{\"b\":\"\\u0001\","
            "\"y\":2}],\"z\":1},\"refine\":\"manga-ocr\"}\n");
  EXPECT_EQ(*sidecar_request_line(nullptr, 1), "{\"id\":1}\n");
  for (const char* bad : {"[1]", "\"x\"", "5", "true"}) EXPECT_FALSE(sidecar_request_line(ojson::parse(bad), 2)) << bad;
}

TEST(SidecarLines, ClassifiesRepliesStatusesAndNoise) {
  using K = SidecarLine::Kind;
  struct Case {
    std::string line;
    K kind;
    uint64_t id = 0;
  };
  const std::vector<Case> cases = {
      {R"({"id":7,"text":"a"})", K::reply, 7},
      {R"({"id":0})", K::reply, 0},
      {R"({"id":18446744073709551615})", K::reply, UINT64_MAX},
      {R"(  {"id":3}  )", K::reply, 3},
      {R"({"status":"loading_engine","engine":"paddleocr"})", K::status},
      {R"({"id":-1})", K::status},
      {R"({"id":7.5})", K::status},
      {R"({"id":7.0})", K::status},
      {R"({"id":7e0})", K::status},
      {R"({"id":"7"})", K::status},
      {R"({"id":18446744073709551616})", K::status},
      {R"({"id":null})", K::status},
      {R"([1,2])", K::status},
      {R"("just a string")", K::status},
      {"42", K::status},
      {"", K::ignored},
      {"plain text", K::ignored},
      {R"({"id":1} trailing)", K::ignored},
      {R"({"id":1}{"id":2})", K::ignored},
      {"{\"id\":1,\"text\":\"\xff\"}", K::ignored},
      {"\xe6\x97", K::ignored},
  };
  for (const auto& c : cases) {
    auto got = classify_sidecar_line(c.line);
    EXPECT_EQ(got.kind, c.kind) << c.line;
    if (c.kind == K::reply) {
      EXPECT_EQ(got.id, c.id) << c.line;
    }
  }
  // A key given twice counts with its last value.
  auto twice = classify_sidecar_line(R"({"id":1,"text":"a","text":"b"})");
  EXPECT_EQ(twice.value["text"], "b");
}

TEST(SidecarLines, SplitsAtLineFeedsAcrossReads) {
  SidecarLineSplitter s;
  EXPECT_TRUE(s.feed("{\"a\"").empty());
  EXPECT_EQ(s.feed(":1}\r\n\n{\"b\":2}\nrest"), (std::vector<std::string>{"{\"a\":1}", "", "{\"b\":2}"}));
  EXPECT_EQ(s.feed("\r\r\n"), (std::vector<std::string>{"rest\r"}));
  EXPECT_EQ(s.finish(), std::nullopt);
  s.feed("last");
  EXPECT_EQ(s.finish(), "last");
  std::string big(100000, 'x');
  SidecarLineSplitter b;
  for (size_t i = 0; i < big.size(); i += 8192) EXPECT_TRUE(b.feed(big.substr(i, 8192)).empty());
  EXPECT_EQ(b.feed("\n"), std::vector<std::string>{big});
}

TEST(SidecarLines, ALineBeyondTheLimitIsDroppedAndNeverHeldInFull) {
  SidecarLineSplitter s(10);
  EXPECT_EQ(s.feed("0123456789\n"), std::vector<std::string>{"0123456789"});  // at the limit
  EXPECT_EQ(s.feed("012345678\r\n"), std::vector<std::string>{"012345678"});
  EXPECT_EQ(s.dropped(), 0u);
  // Eleven bytes, fed at once or bit by bit: dropped, and the next line is whole again.
  EXPECT_EQ(s.feed("0123456789a\n{\"id\":1}\n"), std::vector<std::string>{"{\"id\":1}"});
  EXPECT_EQ(s.dropped(), 1u);
  for (int i = 0; i < 1000; ++i) {
    EXPECT_TRUE(s.feed("xxxxxxx").empty());
    EXPECT_LE(s.buffered(), 11u);
  }
  EXPECT_EQ(s.dropped(), 2u);
  EXPECT_EQ(s.feed("tail\nok\n"), std::vector<std::string>{"ok"});
  // A last line without LF beyond the limit is dropped as well.
  s.feed("0123456789abc");
  EXPECT_EQ(s.finish(), std::nullopt);
  EXPECT_EQ(s.feed("next\n"), std::vector<std::string>{"next"});
}

TEST(OcrResponse, ReadsTextAndRefusesWrongTypes) {
  struct Case {
    const char* reply;
    std::optional<std::string> text;  // expected text when ok
    const char* error;                // expected failure, or nullptr
  };
  const std::vector<Case> cases = {
      {R"({"id":1,"text":"こんにちは","confidence":0.9,"time_ms":12})", "こんにちは", nullptr},
      {R"({"id":1})", std::nullopt, nullptr},
      {R"({"id":1,"text":null,"error":null,"time_ms":null})", std::nullopt, nullptr},
      {R"({"id":1,"confidence":1})", std::nullopt, nullptr},
      {R"({"id":1,"text":"a","error":"engine crashed"})", std::nullopt, "engine crashed"},
      {R"({"id":1,"time_ms":12.5})", std::nullopt, "invalid type: floating point `12.5`, expected u64"},
      {R"({"id":1,"time_ms":-3})", std::nullopt, "invalid value: integer `-3`, expected u64"},
      {R"({"id":1,"text":5})", std::nullopt, "invalid type: integer `5`, expected a string"},
      {R"({"id":1,"confidence":"high"})", std::nullopt, "invalid type: string \"high\", expected f64"},
      {R"({"id":1,"error":false})", std::nullopt, "invalid type: boolean `false`, expected a string"},
  };
  for (const auto& c : cases) {
    auto got = read_ocr_response(ojson::parse(c.reply));
    if (c.error) {
      ASSERT_FALSE(got) << c.reply;
      EXPECT_EQ(got.error(), c.error) << c.reply;
    } else {
      ASSERT_TRUE(got) << c.reply << ": " << got.error();
      EXPECT_EQ(*got, c.text) << c.reply;
    }
  }
}

// --- against the fixture sidecar --------------------------------------------------------------

class Events {
 public:
  Events() {
    set_event_sink([this](const std::string& name, const ojson& payload) {
      std::lock_guard lock(mu_);
      if (name == "ocr-sidecar-status") {
        statuses_.push_back(payload);
        last_at_ = std::chrono::steady_clock::now();
      }
      cv_.notify_all();
    });
  }
  ~Events() { set_event_sink({}); }
  std::vector<ojson> statuses() {
    std::lock_guard lock(mu_);
    return statuses_;
  }
  bool wait_for_statuses(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return statuses_.size() >= n; });
  }
  // When the last status came.
  std::chrono::steady_clock::time_point last_at() {
    std::lock_guard lock(mu_);
    return last_at_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    statuses_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ojson> statuses_;
  std::chrono::steady_clock::time_point last_at_;
};

ojson cmd(const char* name) {
  ojson r = ojson::object();
  r["cmd"] = name;
  return r;
}

// A request the fixture answers `seconds` later.
ojson late_by(double seconds) {
  ojson r = cmd("late");
  r["delay"] = seconds;
  return r;
}

bool alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// True once the pipe on process `pid`'s standard input holds all it can: a writer to it now
// waits for the process to read.
bool input_pipe_full(int pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/fd/0";
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int held = 0;
  const int capacity = ::fcntl(fd, F_GETPIPE_SZ);
  const bool full = ::ioctl(fd, FIONREAD, &held) == 0 && capacity > 0 && held >= capacity;
  ::close(fd);
  return full;
}

// An answer of sidecar_request_async, for a test to wait on.
struct Answered {
  std::shared_ptr<std::promise<Result<ojson>>> promise = std::make_shared<std::promise<Result<ojson>>>();
  std::future<Result<ojson>> future = promise->get_future();
  std::function<void(Result<ojson>)> done() {
    return [p = promise](Result<ojson> r) { p->set_value(std::move(r)); };
  }
};

class Sidecar : public ::testing::Test {
 protected:
  static inline fs::path root;

  static void SetUpTestSuite() {
    root = qrv::testing::enter_fixture_sidecar_profile("qrv_sidecar");
    ASSERT_FALSE(root.empty());
  }
  static void TearDownTestSuite() { stop_sidecar(); }

  // Well beyond any reply a test waits for, so that a fault shows as a failure within seconds
  // instead of after the default limit.
  static constexpr auto kReplyLimit = 15s;
  void SetUp() override {
    set_mode("");
    set_sidecar_time_limits(kReplyLimit, 0ms);
  }
  void TearDown() override {
    stop_sidecar();
    set_sidecar_time_limits(0ms, 0ms);
  }
  static void set_mode(const std::string& mode) { std::ofstream(root / "python/ocr_sidecar_mode") << mode; }
  static std::string log_text() { return qrv::testing::read_file(*sidecar_log_path()); }
  // Waits until the sidecar says it has taken `n` requests of command `what` (late, hold, hang):
  // only then is a request sent after them sure to come after them.
  static bool taken(const std::string& what, size_t n = 1) {
    const std::string needle = "took " + what + " ";
    auto until = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      const std::string log = log_text();
      size_t count = 0;
      for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++count;
      if (count >= n) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
  }

  Events events;
};

TEST_F(Sidecar, RepliesMatchTheirRequestsInAnyOrder) {
  ASSERT_TRUE(start_sidecar());
  auto first = std::async(std::launch::async, [] { return sidecar_request(cmd("hold")); });
  ASSERT_TRUE(taken("hold"));
  // The held request is answered only after the next one: both still get their own reply.
  auto pid = sidecar_request(cmd("pid"));
  ASSERT_TRUE(pid) << pid.error();
  auto held = first.get();
  ASSERT_TRUE(held) << held.error();
  EXPECT_EQ((*held)["held"], true);

  ojson req = cmd("echo");
  req["id"] = 123456;
  auto echo = sidecar_request(req);
  ASSERT_TRUE(echo) << echo.error();
  // The caller's id is replaced; the whole reply object comes back, its id included.
  auto sent = ojson::parse((*echo)["raw"].get<std::string>());
  EXPECT_NE(sent["id"], 123456);
  EXPECT_EQ(sent["id"], (*echo)["id"]);
  auto next = sidecar_request(cmd("echo"));
  EXPECT_EQ(ojson::parse((*next)["raw"].get<std::string>())["id"].get<uint64_t>(), sent["id"].get<uint64_t>() + 1);
}

TEST_F(Sidecar, StatusLinesBecomeEventsAndNoiseIsSkipped) {
  auto st = sidecar_request(cmd("status"));
  ASSERT_TRUE(st) << st.error();
  ASSERT_TRUE(events.wait_for_statuses(1));
  EXPECT_EQ(events.statuses()[0].dump(), R"({"status":"loading_engine","engine":"fixture"})");
  events.clear();
  // Empty, plain, trailing-garbage and invalid UTF-8 lines are passed over; the reader goes on.
  auto junk = sidecar_request(cmd("junk"));
  ASSERT_TRUE(junk) << junk.error();
  EXPECT_EQ((*junk)["ok"], true);
  ASSERT_TRUE(events.wait_for_statuses(1));
  EXPECT_EQ(events.statuses().size(), 1u);
  EXPECT_EQ(events.statuses()[0].dump(), R"({"status":"after junk"})");
  EXPECT_TRUE(sidecar_request(cmd("pid")));
}

TEST_F(Sidecar, ALastLineWithoutLineFeedStillCounts) {
  ojson req = cmd("junk");
  req["no_lf"] = true;
  auto r = sidecar_request(req);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["ok"], true);
}

TEST_F(Sidecar, AnExitFailsEveryWaiterAndTheNextRequestStartsAfresh) {
  auto pid1 = (*sidecar_request(cmd("pid")))["pid"].get<int>();
  ojson late = cmd("late");
  late["delay"] = 30;
  auto waiting = std::async(std::launch::async, [&] { return sidecar_request(late); });
  auto waiting2 = std::async(std::launch::async, [&] { return sidecar_request(late); });
  ASSERT_TRUE(taken("late", 2));
  auto t0 = std::chrono::steady_clock::now();
  auto exited = sidecar_request(cmd("exit"));
  const std::string text = "OCR sidecar exited — check " + sidecar_log_path()->string();
  ASSERT_FALSE(exited);
  EXPECT_EQ(exited.error(), text);
  for (auto* w : {&waiting, &waiting2}) {
    auto r = w->get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), text);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);  // at once, not after the reply limit
  EXPECT_NE(log_text().find("started"), std::string::npos);

  // The dead sidecar is replaced by the next request, with a fresh log.
  auto again = sidecar_request(cmd("pid"));
  ASSERT_TRUE(again) << again.error();
  EXPECT_NE((*again)["pid"].get<int>(), pid1);
  EXPECT_FALSE(alive(pid1));
  std::string log = log_text();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
}

TEST_F(Sidecar, ATimedOutRequestFailsAndItsLateReplyIsDropped) {
  set_sidecar_time_limits(1500ms, 0ms);
  ojson late = cmd("late");
  late["delay"] = 3;
  auto r = sidecar_request(late);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "OCR request timed out");
  std::this_thread::sleep_for(2500ms);  // the late reply arrives now and must be dropped
  auto next = sidecar_request(cmd("pid"));
  ASSERT_TRUE(next) << next.error();
  EXPECT_TRUE(events.statuses().empty());
}

TEST_F(Sidecar, ALateReplyReachesNoOtherRequestThanItsOwn) {
  // Request k+1 times out; its reply comes while request k+2 waits, and must not be taken for
  // k+2's.
  set_sidecar_time_limits(1000ms, 0ms);
  auto timed_out = sidecar_request(late_by(2));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), "OCR request timed out");
  set_sidecar_time_limits(20s, 0ms);
  auto own = sidecar_request(late_by(3));  // answered about 2 s after k+1's reply
  ASSERT_TRUE(own) << own.error();
  auto next = sidecar_request(cmd("echo"));
  ASSERT_TRUE(next) << next.error();
  // k+2's reply carries k+2's id, one below the id of the request after it.
  EXPECT_EQ((*own)["id"].get<uint64_t>() + 1, (*next)["id"].get<uint64_t>());
  EXPECT_TRUE(events.statuses().empty());
}

TEST_F(Sidecar, AnAbandonedRequestEndsAtOnceAndItsReplyIsDropped) {
  std::stop_source stop;
  auto waiting = std::async(std::launch::async, [&] { return sidecar_request(late_by(6), stop.get_token()); });
  ASSERT_TRUE(taken("late"));
  auto t0 = std::chrono::steady_clock::now();
  stop.request_stop();
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kSidecarRequestAbandoned);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);  // before its reply came
  // Its reply arrives while the next request waits; the next one gets its own.
  auto own = sidecar_request(late_by(8));
  ASSERT_TRUE(own) << own.error();
  auto next = sidecar_request(cmd("echo"));
  EXPECT_EQ((*own)["id"].get<uint64_t>() + 1, (*next)["id"].get<uint64_t>());
  // A stop requested before the call abandons it without a wait (for a reply that takes its
  // time: a quick one could be there before the wait looks at the stop).
  std::stop_source already;
  already.request_stop();
  auto t1 = std::chrono::steady_clock::now();
  auto none = sidecar_request(late_by(5), already.get_token());
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 4s);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), kSidecarRequestAbandoned);
}

TEST_F(Sidecar, OutputWithoutLineBreaksIsDroppedAndTheReaderGoesOn) {
  ojson flood = cmd("flood");
  flood["size"] = (kMaxSidecarLine + (4u << 20));
  ::testing::internal::CaptureStderr();
  auto r = sidecar_request(flood);
  auto after = sidecar_request(cmd("pid"));
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("[ocr sidecar] dropped an output line longer than 16777216 bytes"), std::string::npos) << said;
  // The request that waited while the long line came cannot know it was not its reply.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kSidecarReplyTooLong);
  // Its own reply, after the long line, reaches nobody; the next request gets its own.
  ASSERT_TRUE(after) << after.error();
  EXPECT_TRUE(after->contains("pid"));
  EXPECT_TRUE(events.statuses().empty());
}

TEST_F(Sidecar, AReplyBeyondTheLimitFailsEveryWaitingRequestAtOnce) {
  // Building and writing a 20 MB line may take the fixture many seconds on a busy machine: a
  // reply limit well beyond that, so that only a wait of the whole limit fails.
  constexpr auto kLimit = 120s;
  set_sidecar_time_limits(kLimit, 0ms);
  auto pid = sidecar_request(cmd("pid"));
  ASSERT_TRUE(pid) << pid.error();
  const double late = 2.0 * kLimit.count();
  auto waiting = std::async(std::launch::async, [late] { return sidecar_request(late_by(late)); });
  ASSERT_TRUE(taken("late")) << "the late request reached the sidecar";

  ojson big = cmd("long_reply");
  big["size"] = 20u << 20;
  ::testing::internal::CaptureStderr();
  auto r = sidecar_request(big);
  auto failed_at = std::chrono::steady_clock::now();
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kSidecarReplyTooLong);
  // Counted from the moment the sidecar starts to write the line, its status just before it.
  ASSERT_EQ(events.statuses().size(), 1u);
  EXPECT_EQ(events.statuses()[0].dump(), R"({"status":"long reply ready"})");
  // The fault is a wait of the whole reply limit; reading the 20 MB line through may take
  // seconds on a busy machine.
  auto took = failed_at - events.last_at();
  EXPECT_LT(took, kLimit / 2) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  ASSERT_EQ(waiting.wait_for(kLimit / 2), std::future_status::ready) << "the late request failed with it";
  auto w = waiting.get();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), kSidecarReplyTooLong);
  // The same sidecar answers the next request.
  auto next = sidecar_request(cmd("pid"));
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ((*next)["pid"], (*pid)["pid"]);
}

TEST_F(Sidecar, ASidecarThatExitsIsReapedWithoutWaitingForTheNextCall) {
  auto pid = (*sidecar_request(cmd("pid")))["pid"].get<int>();
  auto waiting = std::async(std::launch::async, [] { return sidecar_request(late_by(30)); });
  ASSERT_TRUE(taken("late"));
  auto exited = sidecar_request(cmd("exit"));
  ASSERT_FALSE(exited);
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("OCR sidecar exited — check ", 0), 0u) << r.error();
  // No further call: the exited process must not linger as a zombie (kill(pid, 0) still
  // succeeds for one).
  auto until = std::chrono::steady_clock::now() + 10s;
  while (alive(pid) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(alive(pid));
}

TEST_F(Sidecar, AWriteThatStallsEndsTheProcess) {
  set_sidecar_time_limits(60s, 1000ms);
  ASSERT_TRUE(sidecar_request(cmd("pid")));
  int pid = sidecar_pid();
  std::thread([] { (void)sidecar_request(cmd("hang")); }).detach();
  ASSERT_TRUE(taken("hang"));
  // More than a pipe holds, to a sidecar that no longer reads.
  ojson big = cmd("echo");
  big["pad"] = std::string(1 << 20, 'x');
  auto r = sidecar_request(big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("sidecar write failed: ", 0), 0u) << r.error();
  EXPECT_EQ(sidecar_pid(), -1);
  EXPECT_FALSE(alive(pid));  // killed and reaped, not left behind
  EXPECT_TRUE(sidecar_request(cmd("pid")));
}

// A sidecar that stops reading its input leaves a request's line half written. That write holds
// neither the slot nor the stop: other calls go on, an abandon ends its request at once, and a
// stop ends the sidecar and every request on it at once, not after the write's 30 s stall limit.
TEST_F(Sidecar, AWriteToASidecarThatDoesNotReadHoldsNothingAndEndsOnTheStop) {
  constexpr auto kStall = 30s;
  set_sidecar_time_limits(120s, kStall);
  ASSERT_TRUE(sidecar_request(cmd("pid")));
  const int pid = sidecar_pid();
  Answered hung;
  sidecar_request_async(cmd("hang"), hung.done());
  ASSERT_TRUE(taken("hang"));
  // More than a pipe holds, to a sidecar that no longer reads.
  ojson big = cmd("echo");
  big["pad"] = std::string(4 << 20, 'x');
  std::stop_source stop;
  auto blocked = std::async(std::launch::async, [&] { return sidecar_request(big, stop.get_token()); });
  ASSERT_TRUE(eventually([&] { return input_pipe_full(pid); })) << "the write filled the pipe";

  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(sidecar_pid(), pid);
  EXPECT_TRUE(start_sidecar());
  stop.request_stop();
  ASSERT_EQ(blocked.wait_for(kStall / 2), std::future_status::ready) << "the abandon ended the request";
  auto abandoned = blocked.get();
  ASSERT_FALSE(abandoned);
  EXPECT_EQ(abandoned.error(), kSidecarRequestAbandoned);

  stop_sidecar();
  const std::string exited = "OCR sidecar exited — check " + sidecar_log_path()->string();
  ASSERT_EQ(hung.future.wait_for(kStall / 2), std::future_status::ready) << "the stop ended the waiting request";
  auto r = hung.future.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), exited);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kStall / 2);
  EXPECT_FALSE(alive(pid));
  EXPECT_EQ(sidecar_pid(), -1);
  EXPECT_TRUE(sidecar_request(cmd("pid")));
}

TEST_F(Sidecar, StartIsIdempotentAndStopEndsPolitelyOrByForce) {
  stop_sidecar();  // nothing runs: returns at once
  ASSERT_TRUE(start_sidecar());
  int pid = sidecar_pid();
  ASSERT_TRUE(start_sidecar());
  EXPECT_EQ(sidecar_pid(), pid);

  auto t0 = std::chrono::steady_clock::now();
  stop_sidecar();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1900ms);  // exited on the shutdown line
  EXPECT_FALSE(alive(pid));

  set_mode("ignore_shutdown");
  ASSERT_TRUE(start_sidecar());
  pid = sidecar_pid();
  ASSERT_TRUE(sidecar_request(cmd("pid")));
  t0 = std::chrono::steady_clock::now();
  stop_sidecar();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1900ms);
  EXPECT_FALSE(alive(pid));
  EXPECT_EQ(sidecar_pid(), -1);
}

TEST_F(Sidecar, AWaiterFailsWhenStopEndsTheSidecar) {
  ojson late = cmd("late");
  late["delay"] = 30;
  auto waiting = std::async(std::launch::async, [&] { return sidecar_request(late); });
  ASSERT_TRUE(taken("late"));
  stop_sidecar();
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("OCR sidecar exited — check ", 0), 0u);
  EXPECT_TRUE(sidecar_request(cmd("pid")));  // a new one after the stop
}

TEST_F(Sidecar, StartFailuresLeaveTheSlotEmptyAndAreTriedAgain) {
  const char* saved = std::getenv("PATH");
  std::string path = saved ? saved : "";
  ::setenv("PATH", (root / "no-such-dir").c_str(), 1);
  auto r = start_sidecar();
  auto q = sidecar_request(cmd("pid"));
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "could not start python (is it on PATH?): No such file or directory (os error 2)");
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error(), r.error());
  EXPECT_EQ(sidecar_pid(), -1);

  fs::rename(root / "python", root / "python.away");
  auto missing = sidecar_request(cmd("pid"));
  fs::rename(root / "python.away", root / "python");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "ocr_sidecar.py not found. Ensure the python/ directory is present.");
  EXPECT_TRUE(start_sidecar());
}

TEST_F(Sidecar, OcrRequestsCarryEngineAndRefine) {
  // The fixture answers with the image's bytes, so the text is what we encoded.
  auto text = sidecar_ocr("paddleocr", "5pel5pys6Kqe", "manga-ocr");  // "日本語"
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "日本語");
  auto err = sidecar_ocr("paddleocr", "eyJlcnJvciI6ImJvb20ifQ==", std::nullopt);  // {"error":"boom"}
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error(), "boom");
}

}  // namespace
