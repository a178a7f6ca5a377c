#include "audio/loopback.hpp"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/simple.h>

#include "audio/dsp.hpp"
#include "common/strings.hpp"
#include "platform/work_dir.hpp"
#include "platform/fd.hpp"
#include "platform/runtime.hpp"

namespace qrv::audio {
namespace {

using Clock = std::chrono::steady_clock;

// --- the default output, as the sound server describes it ----------------------------------

struct OutputConfig {
  std::string name;  // "unknown" when the sink has no description
  std::string monitor;  // the sink's monitor source, what the capture records
  uint32_t rate = 0;
  uint16_t channels = 0;
  pa_sample_format_t format = PA_SAMPLE_INVALID;
};

const char* format_name(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_U8: return "U8";
    case PA_SAMPLE_ALAW:
    case PA_SAMPLE_ULAW:
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE: return "I16";
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE: return "F32";
    default: return "I32";  // S32 and the 24-bit forms, which travel in 32-bit words
  }
}

struct Query {
  pa_mainloop* loop = nullptr;
  pa_context* ctx = nullptr;
  ~Query() {
    if (ctx) {
      pa_context_disconnect(ctx);
      pa_context_unref(ctx);
    }
    if (loop) pa_mainloop_free(loop);
  }
  // Runs the loop until `done` holds or the context fails.
  template <class Pred>
  bool run_until(Pred done) {
    while (!done()) {
      auto st = pa_context_get_state(ctx);
      if (st == PA_CONTEXT_FAILED || st == PA_CONTEXT_TERMINATED) return false;
      if (pa_mainloop_iterate(loop, 1, nullptr) < 0) return false;
    }
    return true;
  }
};

// Fails (with the server's text) when no server answers or it has no default sink.
Result<OutputConfig> default_output() {
  Query q;
  q.loop = pa_mainloop_new();
  if (!q.loop) return fail("cannot create a PulseAudio main loop");
  q.ctx = pa_context_new(pa_mainloop_get_api(q.loop), "Quorvilanth");
  if (!q.ctx) return fail("cannot create a PulseAudio context");
  if (pa_context_connect(q.ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return fail(pa_strerror(pa_context_errno(q.ctx)));
  if (!q.run_until([&] { return pa_context_get_state(q.ctx) == PA_CONTEXT_READY; }))
    return fail(pa_strerror(pa_context_errno(q.ctx)));

  struct Found {
    bool server_done = false, sink_done = false, have_sink = false;
    std::string default_sink;
    OutputConfig cfg;
  } found;
  pa_operation* op = pa_context_get_server_info(
      q.ctx,
      [](pa_context*, const pa_server_info* i, void* ud) {
        auto* f = static_cast<Found*>(ud);
        if (i && i->default_sink_name) f->default_sink = i->default_sink_name;
        f->server_done = true;
      },
      &found);
  if (!op) return fail(pa_strerror(pa_context_errno(q.ctx)));
  pa_operation_unref(op);
  if (!q.run_until([&] { return found.server_done; })) return fail(pa_strerror(pa_context_errno(q.ctx)));
  if (found.default_sink.empty()) return fail("no default sink");

  op = pa_context_get_sink_info_by_name(
      q.ctx, found.default_sink.c_str(),
      [](pa_context*, const pa_sink_info* i, int eol, void* ud) {
        auto* f = static_cast<Found*>(ud);
        if (eol) {
          f->sink_done = true;
          return;
        }
        if (!i) return;
        f->have_sink = true;
        f->cfg.name = i->description && *i->description ? i->description : "unknown";
        f->cfg.rate = i->sample_spec.rate;
        f->cfg.channels = i->sample_spec.channels;
        f->cfg.format = i->sample_spec.format;
        if (i->monitor_source_name) f->cfg.monitor = i->monitor_source_name;
      },
      &found);
  if (!op) return fail(pa_strerror(pa_context_errno(q.ctx)));
  pa_operation_unref(op);
  if (!q.run_until([&] { return found.sink_done; })) return fail(pa_strerror(pa_context_errno(q.ctx)));
  if (!found.have_sink) return fail("no default sink");
  return found.cfg;
}

// --- the ring and the session --------------------------------------------------------------

struct LoopbackRing {
  std::mutex lock;
  SampleRing samples;
  explicit LoopbackRing(size_t capacity) : samples(capacity) {}
};

struct LoopbackSession {
  std::string device_name;
  std::shared_ptr<LoopbackRing> ring;
  std::shared_ptr<std::atomic<bool>> running;
  std::shared_ptr<std::atomic<uint64_t>> stream_errors;
  std::shared_ptr<std::atomic<uint64_t>> slow_callbacks;
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
};

std::mutex g_state_lock;
std::optional<LoopbackSession> g_state;

// Capture threads, joined once they have ended (at the next start) or at exit, never detached.
struct CaptureThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> running;
  std::shared_ptr<std::atomic<bool>> ended;
};
std::mutex g_threads_lock;
std::vector<CaptureThread> g_threads;

void join_ended_threads() {
  std::vector<CaptureThread> ended;
  {
    std::lock_guard lk(g_threads_lock);
    for (auto it = g_threads.begin(); it != g_threads.end();) {
      if (it->ended->load()) {
        ended.push_back(std::move(*it));
        it = g_threads.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : ended) t.thread.join();
}

template <class T, class Conv>
void push_loopback_samples(LoopbackRing& ring, std::span<const T> block, size_t limit, Conv conv) {
  std::lock_guard lk(ring.lock);
  ring.samples.push(block, limit, conv);
}

LoopbackStatus status_of(const LoopbackSession& s) {
  LoopbackStatus st;
  st.running = true;
  st.device_name = s.device_name;
  st.sample_rate = s.sample_rate;
  st.channels = s.channels;
  size_t len;
  {
    std::lock_guard lk(s.ring->lock);
    len = s.ring->samples.size();
  }
  st.buffered_seconds = static_cast<float>(len) /
                        (static_cast<float>(s.channels) * static_cast<float>(s.sample_rate));
  st.stream_errors = s.stream_errors->load();
  st.slow_callbacks = s.slow_callbacks->load();
  return st;
}

// --- the thread "audio-loopback" -----------------------------------------------------------

struct ThreadArgs {
  std::shared_ptr<std::promise<std::optional<std::string>>> report;
  std::shared_ptr<LoopbackRing> ring;
  std::shared_ptr<std::atomic<uint64_t>> stream_errors;
  std::shared_ptr<std::atomic<uint64_t>> slow_callbacks;
  std::shared_ptr<std::atomic<bool>> running;
  std::shared_ptr<std::atomic<bool>> ended;
  size_t trim_limit = 0;
};

struct Stream {
  pa_simple* s = nullptr;
  pa_sample_format_t format = PA_SAMPLE_INVALID;
  uint32_t rate = 0;
  uint16_t channels = 0;
  ~Stream() {
    if (s) pa_simple_free(s);
  }
};

Result<std::unique_ptr<Stream>> build_loopback_stream() {
  auto cfg = default_output();
  if (!cfg) return fail("no default output device");
  const char* fmt = format_name(cfg->format);
  pa_sample_spec ss{};
  if (std::string_view(fmt) == "I16") {
    ss.format = PA_SAMPLE_S16NE;
  } else if (std::string_view(fmt) == "F32") {
    ss.format = PA_SAMPLE_FLOAT32NE;
  } else {
    return fail(std::string("unsupported sample format ") + fmt);
  }
  ss.rate = cfg->rate;
  ss.channels = static_cast<uint8_t>(cfg->channels);
  // Blocks of about 20 ms: short enough that the running flag is seen well within 100 ms.
  pa_buffer_attr attr{};
  attr.maxlength = attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
  attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(20000, &ss));
  int err = 0;
  auto stream = std::make_unique<Stream>();
  // The monitor by its own name: PulseAudio itself knows no "@DEFAULT_SINK@.monitor" (only
  // PipeWire's pulse server does), and "@DEFAULT_MONITOR@" follows the default source instead
  // when that is set to a monitor of another sink.
  const std::string source = cfg->monitor.empty() ? "@DEFAULT_MONITOR@" : cfg->monitor;
  stream->s = pa_simple_new(nullptr, "Quorvilanth", PA_STREAM_RECORD, source.c_str(), "loopback", &ss, nullptr,
                            &attr, &err);
  if (!stream->s) return fail(std::string("build_input_stream failed: ") + pa_strerror(err));
  stream->format = ss.format;
  stream->rate = ss.rate;
  stream->channels = cfg->channels;
  return stream;
}

void loopback_thread_main(ThreadArgs a) {
  auto report = [&](std::optional<std::string> r) {
    try {
      a.report->set_value(std::move(r));
    } catch (const std::future_error&) {
    }
  };
  {
    auto stream = build_loopback_stream();
    if (!stream) {
      report(stream.error());
    } else {
      Stream& st = **stream;
      report(std::nullopt);
      const pa_sample_spec ss{st.format, st.rate, static_cast<uint8_t>(st.channels)};
      const size_t frame_bytes = pa_frame_size(&ss);
      const size_t block_bytes = frame_bytes * std::max<size_t>(1, st.rate / 50);
      std::vector<char> block(block_bytes);
      while (a.running->load()) {
        int err = 0;
        if (pa_simple_read(st.s, block.data(), block.size(), &err) < 0) {
          a.stream_errors->fetch_add(1);
          std::fprintf(stderr, "[audio] loopback stream error: %s\n", pa_strerror(err));
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          continue;
        }
        auto t0 = Clock::now();
        if (st.format == PA_SAMPLE_S16NE) {
          std::span<const int16_t> s(reinterpret_cast<const int16_t*>(block.data()), block.size() / 2);
          push_loopback_samples(*a.ring, s, a.trim_limit, i16_sample_to_f32);
        } else {
          std::span<const float> s(reinterpret_cast<const float*>(block.data()), block.size() / 4);
          push_loopback_samples(*a.ring, s, a.trim_limit, [](float x) { return x; });
        }
        if (is_slow_callback(Clock::now() - t0)) a.slow_callbacks->fetch_add(1);
      }
    }
  }
  a.ended->store(true);
}

std::string shortest_float(float v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

}  // namespace

VoidResult write_clip(const std::string& path, std::span<const float> samples) {
  // O_NOFOLLOW: the fixed name must never lead the write elsewhere. The last clip is written
  // over in place and cut to the new length after, not truncated first: emptying a file and
  // filling it again makes ext4 start writing it back at close (its guard for files replaced
  // that way), which took most of the slice's time, and on tmpfs it frees and zeroes the
  // pages anew.
  platform::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail("WavWriter::create failed: " + os_error_text(errno));
  const std::string bytes = wav_file_bytes(samples);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      // The file ends where the writing stopped, not with the old clip's tail after a new head.
      (void)::ftruncate(fd.get(), static_cast<off_t>(done));
      return fail("WAV write_sample failed: " + os_error_text(err));
    }
    done += static_cast<size_t>(n);
  }
  if (::ftruncate(fd.get(), static_cast<off_t>(bytes.size())) != 0)
    return fail("WAV finalize failed: " + os_error_text(errno));
  // No sync to disk: the next slice overwrites this work file anyway, and a sync would hold up
  // the main thread the command runs on.
  if (::close(fd.release()) != 0) return fail("WAV finalize failed: " + os_error_text(errno));
  return {};
}

nlohmann::ordered_json to_json(const LoopbackStatus& s) {
  using json = nlohmann::ordered_json;
  auto opt = [](const auto& o) { return o ? json(*o) : json(nullptr); };
  json out = json::object();
  out["running"] = s.running;
  out["device_name"] = opt(s.device_name);
  out["sample_rate"] = opt(s.sample_rate);
  out["channels"] = opt(s.channels);
  if (s.buffered_seconds && std::isfinite(*s.buffered_seconds))
    // The double nearest the float's shortest decimal prints as that decimal.
    out["buffered_seconds"] = std::strtod(shortest_float(*s.buffered_seconds).c_str(), nullptr);
  else
    out["buffered_seconds"] = nullptr;
  out["stream_errors"] = opt(s.stream_errors);
  out["slow_callbacks"] = opt(s.slow_callbacks);
  return out;
}

Result<LoopbackStatus> start_loopback() {
  {
    std::lock_guard lk(g_state_lock);
    if (g_state) return status_of(*g_state);
  }
  static std::once_flag hook;
  std::call_once(hook, [] { platform::add_exit_hook("loopback", shutdown_loopback); });
  join_ended_threads();
  auto cfg = default_output();
  if (!cfg) return fail("no default output device — is audio output available?");
  const uint64_t per_second = static_cast<uint64_t>(cfg->rate) * cfg->channels;
  auto ring = std::make_shared<LoopbackRing>(static_cast<size_t>(per_second * 60));
  ThreadArgs args;
  args.report = std::make_shared<std::promise<std::optional<std::string>>>();
  args.ring = ring;
  args.stream_errors = std::make_shared<std::atomic<uint64_t>>(0);
  args.slow_callbacks = std::make_shared<std::atomic<uint64_t>>(0);
  args.running = std::make_shared<std::atomic<bool>>(true);
  args.ended = std::make_shared<std::atomic<bool>>(false);
  args.trim_limit = static_cast<size_t>(per_second * 30);
  auto reported = args.report->get_future();

  CaptureThread ct{{}, args.running, args.ended};
  try {
    ct.thread = std::thread(loopback_thread_main, args);
  } catch (const std::system_error& e) {
    return fail(std::string("failed to spawn audio thread: ") + e.what());
  }
  pthread_setname_np(ct.thread.native_handle(), "audio-loopback");
  {
    std::lock_guard lk(g_threads_lock);
    g_threads.push_back(std::move(ct));
  }

  if (reported.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
    // Without this a stream that opens late would capture into a ring nobody holds, and the
    // next start would run a second capture beside it.
    args.running->store(false);
    return fail("audio thread init timed out");
  }
  if (auto r = reported.get(); r) return fail(*r);

  std::lock_guard lk(g_state_lock);
  g_state = LoopbackSession{cfg->name,          ring,         args.running, args.stream_errors,
                            args.slow_callbacks, cfg->rate, cfg->channels};
  return status_of(*g_state);
}

VoidResult stop_loopback() {
  std::lock_guard lk(g_state_lock);
  if (g_state) {
    g_state->running->store(false);
    g_state.reset();
  }
  return {};
}

Result<LoopbackStatus> loopback_status() {
  std::lock_guard lk(g_state_lock);
  if (!g_state) return LoopbackStatus{};
  return status_of(*g_state);
}

Result<std::string> slice_loopback(float seconds, SliceFile file) {
  if (!(seconds > 0.0f) || seconds > 30.0f) return fail("seconds must be in (0, 30]");
  std::shared_ptr<LoopbackRing> ring;
  uint32_t rate;
  uint16_t channels;
  {
    std::lock_guard lk(g_state_lock);
    if (!g_state) return fail("loopback not started — call start_loopback first");
    ring = g_state->ring;
    rate = g_state->sample_rate;
    channels = g_state->channels;
  }
  const float frames_f = static_cast<float>(rate) * seconds;
  const uint64_t frames = frames_f >= 1.8446744e19f ? UINT64_MAX : static_cast<uint64_t>(frames_f);
  const uint64_t want = frames * channels;
  // The mix and the resampling are made while the window is read out of the ring: one pass
  // under the lock that writes a sixth of what a plain copy would at 48 kHz stereo, so the
  // capture waits no longer than for a copy.
  std::vector<float> clip;
  size_t taken = 0;
  {
    std::lock_guard lk(ring->lock);
    clip = ring->samples.newest_mono_16k(static_cast<size_t>(want), channels, rate, taken);
  }
  if (taken == 0) return fail("no audio captured yet — wait a second after start_loopback");
  const float gain = normalize_peak(clip);

  auto path = platform::work_file(file == SliceFile::Transcription ? "quorvilanth_loopback_transcription.wav"
                                                                   : "quorvilanth_loopback.wav");
  if (!path) return fail("WavWriter::create failed: " + path.error());
  if (auto w = write_clip(path->string(), clip); !w) return fail(w.error());
  char secs[32];
  std::snprintf(secs, sizeof secs, "%.1f", static_cast<double>(seconds));
  std::fprintf(stderr, "[audio] slice saved: %s (%ss @ %u Hz, gain %s dB)\n", path->c_str(), secs,
               kTargetRate, signed_one_decimal(gain).c_str());
  if (!is_valid_utf8(path->string())) return fail("temp path is not valid UTF-8");
  return path->string();
}

void shutdown_loopback() {
  {
    std::lock_guard lk(g_state_lock);
    g_state.reset();
  }
  std::vector<CaptureThread> all;
  {
    std::lock_guard lk(g_threads_lock);
    all.swap(g_threads);
  }
  for (auto& t : all) t.running->store(false);
  for (auto& t : all) t.thread.join();
}

}  // namespace qrv::audio
