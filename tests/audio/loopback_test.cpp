// The loopback capture against a real PulseAudio daemon with a null sink, started and ended by
// this test, playing a tone the test writes; and against daemons that the test stalls with
// SIGSTOP or kills mid-capture.
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include "app/dispatcher.hpp"
#include "audio/loopback.hpp"
#include "platform/fd.hpp"
#include "platform/process.hpp"
#include "../support/eventually.hpp"
#include "../support/temp_profile.hpp"

namespace fs = std::filesystem;
using namespace qrv;
using qrv::testing::read_file;
using qrv::test::eventually;
using namespace qrv::audio;

namespace {

// 16-bit stereo WAV at 48 kHz of a sine at `hz`.
void write_tone(const fs::path& p, double hz, double seconds, double amplitude) {
  const uint32_t rate = 48000;
  const size_t frames = static_cast<size_t>(rate * seconds);
  std::string out = "RIFF";
  auto u32 = [&](uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); };
  u32(static_cast<uint32_t>(36 + frames * 4));
  out += "WAVEfmt ";
  u32(16); u16(1); u16(2); u32(rate); u32(rate * 4); u16(4); u16(16);
  out += "data";
  u32(static_cast<uint32_t>(frames * 4));
  for (size_t i = 0; i < frames; ++i) {
    auto s = static_cast<int16_t>(amplitude * 32767 * std::sin(2 * M_PI * hz * i / rate));
    u16(static_cast<uint16_t>(s));
    u16(static_cast<uint16_t>(s));
  }
  std::ofstream(p, std::ios::binary) << out;
}

// Power of one frequency in the signal (Goertzel).
double power_at(const std::vector<int16_t>& x, double hz, double rate) {
  double w = 2 * M_PI * hz / rate, c = 2 * std::cos(w), s1 = 0, s2 = 0;
  for (int16_t v : x) {
    double s0 = v + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - c * s1 * s2;
}

// Threads of this process named "audio-loopback".
int capture_threads() {
  int n = 0;
  for (const auto& t : fs::directory_iterator("/proc/self/task")) {
    // A thread that ends between the listing and the read makes the read fail with ESRCH;
    // getline takes that as no line, where reading the buffer directly would throw.
    std::ifstream in(t.path() / "comm");
    std::string comm;
    if (std::getline(in, comm) && comm == "audio-loopback") ++n;
  }
  return n;
}

// A PulseAudio daemon with the null sink "qrv_test" whose socket is in `root`, which
// PULSE_SERVER then names; returns once a client gets the server's information.
void start_pulse(const fs::path& root, platform::Process& daemon) {
  ::setenv("PULSE_SERVER", ("unix:" + (root / "native").string()).c_str(), 1);
  platform::Command cmd;
  cmd.argv = {"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--disable-shm",
              "--load=module-native-protocol-unix socket=" + (root / "native").string() + " auth-anonymous=1",
              "--load=module-null-sink sink_name=qrv_test rate=48000 channels=2 sink_properties=device.description=QrvTestSink"};
  cmd.env = platform::inherited_environment();
  cmd.err = platform::Redirect::null();
  auto p = platform::Process::start(cmd);
  ASSERT_TRUE(p) << p.error();
  daemon = std::move(*p);
  for (int i = 0; i < 200; ++i) {
    auto r = platform::run_capture({"pactl", "info"}, platform::inherited_environment(), "",
                                   std::chrono::seconds(10));
    if (r && r->status.success()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  FAIL() << "pulseaudio did not come up";
}

class Loopback : public ::testing::Test {
 protected:
  static inline fs::path root;
  static inline platform::Process daemon;

  static void SetUpTestSuite() {
    root = qrv::testing::make_temp_profile("qrv_loopback");
    ASSERT_FALSE(root.empty());
    start_pulse(root, daemon);
  }

  static void TearDownTestSuite() {
    shutdown_loopback();
    daemon.stop();
    fs::remove_all(root);
  }

  void TearDown() override { stop_loopback(); }
};

TEST_F(Loopback, StatusWithoutSessionIsAllNull) {
  ASSERT_TRUE(stop_loopback());
  auto st = loopback_status();
  ASSERT_TRUE(st);
  EXPECT_EQ(to_json(*st).dump(),
            R"({"running":false,"device_name":null,"sample_rate":null,"channels":null,)"
            R"("buffered_seconds":null,"stream_errors":null,"slow_callbacks":null})");
  auto slice = slice_loopback(2);
  ASSERT_FALSE(slice);
  EXPECT_EQ(slice.error(), "loopback not started — call start_loopback first");
}

TEST_F(Loopback, SliceOfATonePlayedIntoTheDefaultSink) {
  auto st = start_loopback();
  ASSERT_TRUE(st) << st.error();
  EXPECT_TRUE(st->running);
  EXPECT_EQ(st->device_name, "QrvTestSink");
  EXPECT_EQ(st->sample_rate, 48000u);
  EXPECT_EQ(st->channels, 2);
  // A second start only reports the running session.
  auto again = start_loopback();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->device_name, "QrvTestSink");
  EXPECT_EQ(capture_threads(), 1);

  fs::path tone = root / "tone.wav";
  write_tone(tone, 440, 10, 0.3);
  platform::Command play;
  play.argv = {"paplay", "--device=qrv_test", tone.string()};
  play.env = platform::inherited_environment();
  auto player = platform::Process::start(play);
  ASSERT_TRUE(player) << player.error();
  // Wait until 4 s are buffered, the last 3 of them with the tone playing.
  for (;;) {
    auto s = loopback_status();
    ASSERT_TRUE(s);
    if (*s->buffered_seconds >= 4.0f) break;
    ASSERT_FALSE(player->try_wait().value()) << "paplay ended early";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto path = slice_loopback(2);
  auto status = loopback_status();
  player->stop();
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(fs::path(*path).filename(), "quorvilanth_loopback.wav");
  EXPECT_EQ(fs::path(*path).parent_path(), root / "home/.cache" / "quorvilanth");

  std::string wav = read_file(*path);
  ASSERT_GE(wav.size(), 44u);
  uint16_t channels, bits;
  uint32_t rate, data;
  std::memcpy(&channels, wav.data() + 22, 2);
  std::memcpy(&rate, wav.data() + 24, 4);
  std::memcpy(&bits, wav.data() + 34, 2);
  std::memcpy(&data, wav.data() + 40, 4);
  EXPECT_EQ(channels, 1);
  EXPECT_EQ(rate, 16000u);
  EXPECT_EQ(bits, 16);
  ASSERT_EQ(data, 2u * 32000u);  // 2 s at 16 kHz
  ASSERT_EQ(wav.size(), 44u + data);
  std::vector<int16_t> x(data / 2);
  std::memcpy(x.data(), wav.data() + 44, data);

  int peak = 0;
  for (int16_t v : x) peak = std::max(peak, std::abs(static_cast<int>(v)));
  EXPECT_EQ(peak, 29203);  // -1 dBFS: 0.8912509 x 32767, truncated

  double best_hz = 0, best = -1;
  for (double hz = 50; hz <= 4000; hz += 10) {
    double p = power_at(x, hz, 16000);
    if (p > best) best = p, best_hz = hz;
  }
  EXPECT_EQ(best_hz, 440);

  ASSERT_TRUE(status);
  EXPECT_TRUE(status->running);
  EXPECT_GE(*status->buffered_seconds, 4.0f);
  EXPECT_LE(*status->buffered_seconds, 30.0f);
  EXPECT_EQ(status->stream_errors, 0u);

  // A shorter slice replaces the clip whole: the file is no longer than the new clip, and its
  // sizes are the new ones.
  auto shorter = slice_loopback(0.5f);
  ASSERT_TRUE(shorter) << shorter.error();
  EXPECT_EQ(*shorter, *path);
  const std::string second = read_file(*shorter);
  ASSERT_EQ(second.size(), 44u + 2u * 8000u);
  uint32_t riff_size, data_size;
  std::memcpy(&riff_size, second.data() + 4, 4);
  std::memcpy(&data_size, second.data() + 40, 4);
  EXPECT_EQ(riff_size, 36u + 2u * 8000u);
  EXPECT_EQ(data_size, 2u * 8000u);

  // After a stop, nothing of the old capture can be cut.
  ASSERT_TRUE(stop_loopback());
  EXPECT_FALSE(loopback_status()->running);
  EXPECT_EQ(slice_loopback(1).error(), "loopback not started — call start_loopback first");
}

TEST_F(Loopback, SecondsOutsideTheRangeAreRefused) {
  for (float s : {0.0f, -1.0f, 30.5f, std::nanf("")}) {
    auto r = slice_loopback(s);
    ASSERT_FALSE(r) << s;
    EXPECT_EQ(r.error(), "seconds must be in (0, 30]") << s;
  }
  ASSERT_TRUE(start_loopback());
  // Too short for one frame: nothing to cut even once sound has arrived.
  for (;;) {
    if (*loopback_status()->buffered_seconds > 0.1f) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(slice_loopback(0.00001f).error(), "no audio captured yet — wait a second after start_loopback");
  EXPECT_TRUE(slice_loopback(30.0f)) << "30 is within range";
}

TEST_F(Loopback, ATranscriptionSliceKeepsItsOwnFile) {
  ASSERT_TRUE(start_loopback());
  while (*loopback_status()->buffered_seconds < 1.5f) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto wall = [] { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); };
  const double asked = wall();
  auto own = slice_loopback(1.0f, SliceFile::Transcription);
  const double answered = wall();
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(fs::path(*own).filename(), "quorvilanth_loopback_transcription.wav");
  const std::string before = read_file(*own);
  ASSERT_EQ(before.size(), 44u + 2u * 16000u);
  // A card's slice taken while the transcription runs goes elsewhere and leaves it whole.
  auto shared = slice_loopback(0.5f);
  ASSERT_TRUE(shared) << shared.error();
  EXPECT_EQ(fs::path(*shared).filename(), "quorvilanth_loopback.wav");
  EXPECT_EQ(read_file(*own), before);

  // Each slice knows when its sound ended and how long it is, until the file is written over.
  // The end is the moment the slice was taken, inside the call, not a second before it, where
  // the sound began: a clip placed by it would take its picture from before its sound.
  auto timing = slice_timing(*own);
  ASSERT_TRUE(timing);
  EXPECT_EQ(timing->seconds, 1.0);
  EXPECT_GE(timing->end, asked) << "the slice's end lies before the call that took it";
  EXPECT_LE(timing->end, answered);
  ASSERT_TRUE(slice_timing(*shared));
  EXPECT_EQ(slice_timing(*shared)->seconds, 0.5);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::ofstream(*own, std::ios::binary | std::ios::in | std::ios::out) << "RIFX";
  EXPECT_FALSE(slice_timing(*own)) << "a file written over is no longer the slice";
  EXPECT_FALSE(slice_timing((root / "other.wav").string()));
}

// The ring keeps 30 s, however much more was played. A pipe sink renders as fast as its pipe
// is read, so the test plays 50 s of sound in 5: it reads the pipe itself, counting the
// bytes the sink has rendered, and then stops reading, which holds the sink still.
TEST_F(Loopback, TheRingHoldsTheLast30SecondsOfMoreThanThat) {
  const fs::path fifo = root / "fast.fifo";
  auto pactl = [](std::vector<std::string> args) {
    args.insert(args.begin(), "pactl");
    auto r = platform::run_capture(std::move(args), platform::inherited_environment(), "", std::chrono::seconds(10));
    EXPECT_TRUE(r && r->status.success()) << (r ? r->err : r.error());
    return r ? r->out : std::string();
  };
  const std::string module = pactl({"load-module", "module-pipe-sink", "file=" + fifo.string(), "sink_name=qrv_fast",
                                    "format=s16le", "rate=48000", "channels=2"});
  ASSERT_FALSE(module.empty());
  struct Restore {
    std::function<void()> f;
    ~Restore() { f(); }
  } restore{[&] {
    stop_loopback();
    pactl({"set-default-sink", "qrv_test"});
    pactl({"unload-module", module.substr(0, module.find('\n'))});
  }};
  pactl({"set-default-sink", "qrv_fast"});
  platform::Fd pipe(::open(fifo.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(pipe) << "cannot open the sink's pipe";

  auto st = start_loopback();
  ASSERT_TRUE(st) << st.error();
  ASSERT_EQ(st->sample_rate, 48000u);
  ASSERT_EQ(st->channels, 2);
  fs::path tone = root / "long.wav";
  // Longer than what is read: the sink renders it all the while, not only silence after it.
  write_tone(tone, 440, 60, 0.3);
  platform::Command play;
  play.argv = {"paplay", "--device=qrv_fast", tone.string()};
  play.env = platform::inherited_environment();
  auto player = platform::Process::start(play);
  ASSERT_TRUE(player) << player.error();
  // 50 s of 16-bit stereo at 48 kHz through the sink, and so through its monitor: more than 30
  // even if the server dropped some of what a slow capture thread had not yet taken.
  const uint64_t wanted = 50ull * 48000 * 4;
  uint64_t rendered = 0;
  std::vector<char> buf(1 << 16);
  const auto began = std::chrono::steady_clock::now();
  const auto until = began + std::chrono::seconds(60);
  while (rendered < wanted && std::chrono::steady_clock::now() < until) {
    pollfd ready{pipe.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 10000), 1) << "the sink stopped rendering after " << rendered << " bytes";
    auto n = platform::read_some(pipe.get(), buf.data(), buf.size());
    ASSERT_TRUE(n && *n > 0);
    rendered += *n;
    // Ten times real time: the server's record buffer (some 20 s of this format) holds what a
    // capture thread held up on a loaded machine has not yet taken, so none is dropped.
    const auto due = began + std::chrono::microseconds(rendered * 1000000 / (10 * 48000 * 4));
    std::this_thread::sleep_until(due);
  }
  ASSERT_GE(rendered, wanted);
  // The sink stands still now; the capture takes in what the monitor still holds.
  float buffered = 0;
  ASSERT_TRUE(eventually([&] {
    buffered = *loopback_status()->buffered_seconds;
    return buffered >= 30.0f;
  })) << buffered;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(*loopback_status()->buffered_seconds, 30.0f);
  auto path = slice_loopback(30.0f);
  ASSERT_TRUE(path) << path.error();
  const std::string wav = read_file(*path);
  uint32_t data = 0;
  ASSERT_GE(wav.size(), 44u);
  std::memcpy(&data, wav.data() + 40, 4);
  EXPECT_EQ(data, 2u * 30u * 16000u);
  EXPECT_EQ(wav.size(), 44u + 2u * 30u * 16000u);
  player->stop();
}

TEST_F(Loopback, NoServerMeansNoDefaultOutput) {
  std::string saved = std::getenv("PULSE_SERVER");
  ::setenv("PULSE_SERVER", ("unix:" + (root / "nobody-here").string()).c_str(), 1);
  auto st = start_loopback();
  ::setenv("PULSE_SERVER", saved.c_str(), 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "no default output device — is audio output available?");
  EXPECT_FALSE(loopback_status()->running);
}

// --- a server that stops answering, or goes away -------------------------------------------

constexpr const char* kNothingRuns =
    R"({"running":false,"device_name":null,"sample_rate":null,"channels":null,)"
    R"("buffered_seconds":null,"stream_errors":null,"slow_callbacks":null})";

class FailingServer : public ::testing::Test {
 protected:
  fs::path root;
  platform::Process daemon;

  void SetUp() override {
    root = qrv::testing::make_temp_profile("qrv_loopback_failing");
    ASSERT_FALSE(root.empty());
    start_pulse(root, daemon);
  }

  void TearDown() override {
    ::kill(daemon.pid(), SIGCONT);
    shutdown_loopback();
    daemon.stop();
    fs::remove_all(root);
  }

  // A hook stuck on the stalled server is let go after this long by waking the server, so a
  // fault fails the test instead of hanging it; one that does not wait for the server ends far
  // inside it.
  static constexpr auto kRescue = std::chrono::seconds(10);
  static constexpr auto kStuckOnTheServer = kRescue / 2;
  // Runs the exit hook's work and says how long it took.
  std::chrono::milliseconds timed_shutdown() {
    auto t0 = std::chrono::steady_clock::now();
    auto f = std::async(std::launch::async, shutdown_loopback);
    if (f.wait_for(kRescue) != std::future_status::ready) ::kill(daemon.pid(), SIGCONT);
    f.wait();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  }

  void wait_for_sound() {
    ASSERT_TRUE(eventually([] { return *loopback_status()->buffered_seconds > 0.2f; }));
  }
};

// The window's main loop keeps turning while the start waits on a stopped server, and the start
// gives up after its limit; a second start meanwhile joins the first instead of opening another.
TEST_F(FailingServer, AStalledServerHoldsUpNeitherTheMainLoopNorTheStart) {
  ASSERT_EQ(::kill(daemon.pid(), SIGSTOP), 0);

  struct Run {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::atomic<int> ticks{0};
    std::atomic<int> answers{0};
    std::promise<std::string> first, second;
    std::chrono::steady_clock::time_point sent;
    int threads_while_waiting = -1;
    int answers_at_dispatch_end = -1;
    int ticks_at_answer = -1;
    std::chrono::milliseconds answered_after{0};
  } run;
  auto call = [&run](std::promise<std::string>& answer) {
    shell::Invocation inv;
    inv.command = "start_loopback";
    inv.args = shell::json::object();
    inv.window_label = "main";
    inv.reply = [&run, &answer](Result<shell::json> r) {
      if (++run.answers == 2) {
        run.ticks_at_answer = run.ticks.load();
        run.answered_after = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - run.sent);
      }
      answer.set_value(r ? "ok:" + r->dump() : "err:" + r.error());
      if (run.answers == 2) g_main_loop_quit(run.loop);
    };
    return inv;
  };
  g_timeout_add(
      20, [](gpointer p) -> gboolean { ++static_cast<Run*>(p)->ticks; return G_SOURCE_CONTINUE; }, &run);
  auto dispatch = [&] {
    run.sent = std::chrono::steady_clock::now();
    auto a = call(run.first), b = call(run.second);
    EXPECT_TRUE(app::command_dispatcher(a));
    EXPECT_TRUE(app::command_dispatcher(b));
    run.answers_at_dispatch_end = run.answers.load();
    run.threads_while_waiting = capture_threads();
  };
  g_idle_add(
      [](gpointer p) -> gboolean {
        (*static_cast<decltype(dispatch)*>(p))();
        return G_SOURCE_REMOVE;
      },
      &dispatch);
  // A start that never answers ends the loop too, and fails below.
  g_timeout_add_seconds(
      30, [](gpointer p) -> gboolean { g_main_loop_quit(static_cast<GMainLoop*>(p)); return G_SOURCE_REMOVE; }, run.loop);
  g_main_loop_run(run.loop);

  ASSERT_EQ(run.answers.load(), 2);
  EXPECT_EQ(run.first.get_future().get(), "err:audio thread init timed out");
  EXPECT_EQ(run.second.get_future().get(), "err:audio thread init timed out");
  EXPECT_EQ(run.answers_at_dispatch_end, 0) << "the calls held the main thread until the server was given up";
  EXPECT_EQ(run.threads_while_waiting, 1);
  EXPECT_GE(run.answered_after, std::chrono::milliseconds(2900));
  EXPECT_LT(run.answered_after, std::chrono::seconds(10));
  EXPECT_GE(run.ticks_at_answer, 10) << "the main loop stood still while the start waited";
  EXPECT_EQ(to_json(*loopback_status()).dump(), kNothingRuns);
  EXPECT_TRUE(eventually([] { return capture_threads() == 0; }));
  g_main_loop_unref(run.loop);
}

// The exit hook returns at once whether the stalled server was feeding a running capture or had
// yet to answer a start; a stop calls such a start off and its caller hears that nothing runs.
TEST_F(FailingServer, ExitAndStopDoNotWaitForAStalledServer) {
  auto st = start_loopback();
  ASSERT_TRUE(st) << st.error();
  wait_for_sound();
  ASSERT_EQ(::kill(daemon.pid(), SIGSTOP), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LT(timed_shutdown(), kStuckOnTheServer);
  EXPECT_EQ(capture_threads(), 0);
  EXPECT_FALSE(loopback_status()->running);

  std::promise<std::string> answer;
  auto answered = answer.get_future();
  start_loopback([&answer](Result<LoopbackStatus> r) { answer.set_value(r ? to_json(*r).dump() : "err:" + r.error()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(stop_loopback());
  // Not called off, the start would answer at its 3 s limit that the server did not answer.
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(answered.get(), kNothingRuns);
  EXPECT_TRUE(eventually([] { return capture_threads() == 0; }));

  std::promise<std::string> at_exit;
  auto at_exit_answer = at_exit.get_future();
  start_loopback([&at_exit](Result<LoopbackStatus> r) { at_exit.set_value(r ? to_json(*r).dump() : "err:" + r.error()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LT(timed_shutdown(), kStuckOnTheServer);
  EXPECT_EQ(capture_threads(), 0);
  ASSERT_EQ(at_exit_answer.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(at_exit_answer.get(), kNothingRuns);
}

TEST_F(FailingServer, ALostServerIsLoggedOnceAndEndsTheCapture) {
  auto st = start_loopback();
  ASSERT_TRUE(st) << st.error();
  wait_for_sound();
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(::kill(daemon.pid(), SIGKILL), 0);
  const bool ended = eventually([] { return !loopback_status()->running; });
  // Long enough for a capture that kept retrying to have said so again several times.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ended) << "the capture still shows as running";

  size_t lines = 0;
  for (size_t at = err.find("[audio] loopback stream error:"); at != std::string::npos;
       at = err.find("[audio] loopback stream error:", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << err;
  EXPECT_NE(err.find("[audio] loopback stream error: Connection terminated\n"), std::string::npos) << err;
  EXPECT_EQ(to_json(*loopback_status()).dump(), kNothingRuns);
  EXPECT_EQ(slice_loopback(1).error(), "loopback not started — call start_loopback first");
  EXPECT_TRUE(eventually([] { return capture_threads() == 0; }));
  // With the server gone a new start says so.
  EXPECT_EQ(start_loopback().error(), "no default output device — is audio output available?");
}

}  // namespace
