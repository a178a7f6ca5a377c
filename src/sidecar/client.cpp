#include "sidecar/client.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/args.hpp"
#include "common/strings.hpp"
#include "platform/fd.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "shell/shell.hpp"
#include "sidecar/script.hpp"
#include "sidecar/waiting_threads.hpp"

namespace qrv::sidecar {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;

// --- Pure parts ------------------------------------------------------------------------------

Result<std::string> sidecar_request_line(const ojson& request, uint64_t id) {
  if (!request.is_object() && !request.is_null())
    return fail("a sidecar request must be a JSON object, not " + describe_json(request));
  // nlohmann::json keeps object keys in a std::map, so dumping it writes every object's keys in
  // byte order, nested ones too.
  nlohmann::json sorted = request.is_null() ? nlohmann::json::object() : nlohmann::json(request);
  sorted["id"] = id;
  return sorted.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

SidecarLine classify_sidecar_line(std::string_view line) {
  SidecarLine out;
  // A line that is not UTF-8 cannot be JSON; it is passed over so that one bad line from the
  // engine does not end the reader and with it every later request.
  if (!is_valid_utf8(line)) return out;
  auto value = ojson::parse(line, nullptr, false);
  if (value.is_discarded()) return out;
  out.kind = SidecarLine::Kind::status;
  if (value.is_object()) {
    auto it = value.find("id");
    if (it != value.end() && it->is_number_unsigned()) {
      out.kind = SidecarLine::Kind::reply;
      out.id = it->get<uint64_t>();
    }
  }
  out.value = std::move(value);
  return out;
}

Result<std::optional<std::string>> read_ocr_response(const ojson& reply) {
  auto field = [&](const char* key) -> const ojson* {
    auto it = reply.find(key);
    return it == reply.end() || it->is_null() ? nullptr : &*it;
  };
  if (!reply.is_object()) return fail(invalid_type(reply, "struct OcrResponse"));
  std::optional<std::string> text, error;
  if (const ojson* v = field("text")) {
    if (!v->is_string()) return fail(invalid_type(*v, "a string"));
    text = v->get<std::string>();
  }
  if (const ojson* v = field("confidence"); v && !v->is_number()) return fail(invalid_type(*v, "f64"));
  if (const ojson* v = field("time_ms")) {
    auto ms = read_unsigned(*v, UINT64_MAX, "u64");
    if (!ms) return fail(ms.error());
  }
  if (const ojson* v = field("error")) {
    if (!v->is_string()) return fail(invalid_type(*v, "a string"));
    error = v->get<std::string>();
  }
  if (error) return fail(*error);
  return text;
}

Result<fs::path> sidecar_log_path() { return ocr_log_path(); }

namespace {

struct Sink {
  std::mutex mu;
  EventSink sink;
};

Sink& sink() {
  static auto* s = new Sink;  // leaked: the reader may still emit while statics go at exit
  return *s;
}

void emit_event(const std::string& event, const ojson& payload) {
  EventSink s;
  {
    std::lock_guard lock(sink().mu);
    s = sink().sink;
  }
  if (s) s(event, payload);
  else shell::emit(event, payload);
}

}  // namespace

void set_event_sink(EventSink s) {
  std::lock_guard lock(sink().mu);
  sink().sink = std::move(s);
}

// --- The running sidecar ---------------------------------------------------------------------

namespace {

// One request's wait for its reply. The reader fills it; the sidecar's end closes it.
struct Waiter {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<ojson> reply;
  std::optional<std::string> error;
  bool closed = false;

  void settle(std::optional<ojson> value) {
    {
      std::lock_guard lock(mu);
      if (value) reply = std::move(value);
      else closed = true;
    }
    cv.notify_all();
  }
  void refuse(std::string text) {
    {
      std::lock_guard lock(mu);
      error = std::move(text);
    }
    cv.notify_all();
  }
};

// One started sidecar's waiting requests, each under its own id. Closed once its output has
// ended: no request can wait on it any more, and the slot then knows the sidecar is gone.
struct Pending {
  std::mutex mu;
  bool closed = false;
  std::unordered_map<uint64_t, std::shared_ptr<Waiter>> waiters;
};

struct OcrSidecar {
  // Shared with the output reader, which reaps the process as soon as its output ends.
  std::shared_ptr<platform::Process> child;
  platform::Fd stdin_fd;  // non-blocking, so a sidecar that stops reading cannot hold a writer
  std::shared_ptr<Pending> pending;
  std::string exited_text;
};

struct Slot {
  std::mutex mu;
  std::optional<OcrSidecar> sidecar;
};

Slot& slot() {
  static auto* s = new Slot;  // leaked: the reader may still run while statics go at exit
  return *s;
}

std::atomic<uint64_t> g_request_counter{1};

struct Limits {
  std::atomic<int64_t> reply_ms{300'000};
  std::atomic<int64_t> write_stall_ms{30'000};
};
Limits& limits() {
  static Limits l;
  return l;
}

// Writes all of `data` to the non-blocking `fd`, waiting while the pipe is full; fails with the
// system's text, or ETIMEDOUT's once the reader has taken nothing for `stall`.
VoidResult write_within(int fd, std::string_view data, std::chrono::milliseconds stall) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return fail(os_error_text(errno));
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, static_cast<int>(stall.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(os_error_text(errno));
    if (r == 0) return fail(os_error_text(ETIMEDOUT));
  }
  return {};
}

// Every waiter learns at once that the sidecar exited.
void close_pending(Pending& pending) {
  std::unordered_map<uint64_t, std::shared_ptr<Waiter>> gone;
  {
    std::lock_guard lock(pending.mu);
    pending.closed = true;
    gone.swap(pending.waiters);
  }
  for (auto& [id, waiter] : gone) waiter->settle(std::nullopt);
}

// A line dropped for its length may have been the reply of any request waiting now, and no
// other reply will come for that one: each of them fails at once rather than at its limit. The
// sidecar itself goes on serving later requests.
void fail_pending(Pending& pending) {
  std::unordered_map<uint64_t, std::shared_ptr<Waiter>> failed;
  {
    std::lock_guard lock(pending.mu);
    failed.swap(pending.waiters);
  }
  for (auto& [id, waiter] : failed) waiter->refuse(kSidecarReplyTooLong);
}

void handle_output_line(std::string_view text, Pending& pending) {
  SidecarLine line = classify_sidecar_line(text);
  switch (line.kind) {
    case SidecarLine::Kind::ignored: return;
    case SidecarLine::Kind::status: emit_event("ocr-sidecar-status", line.value); return;
    case SidecarLine::Kind::reply: {
      std::shared_ptr<Waiter> waiter;
      {
        std::lock_guard lock(pending.mu);
        auto node = pending.waiters.extract(line.id);
        if (node) waiter = std::move(node.mapped());
      }
      // A reply nobody waits for (its request timed out or was abandoned) is dropped.
      if (waiter) waiter->settle(std::move(line.value));
      return;
    }
  }
}

void log_dropped_lines(size_t count) {
  for (size_t i = 0; i < count; ++i)
    std::fprintf(stderr, "[ocr sidecar] dropped an output line longer than %zu bytes\n", kMaxSidecarLine);
}

// Once its output has ended the sidecar can answer nothing more; it has exited or is about to.
// The process layer reaps it when it exits; one that lingers with its output closed is ended
// here, so that it never stays behind until the next request.
asio::awaitable<void> reap_after_output_end(std::shared_ptr<platform::Process> child) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < 40; ++i) {
    auto st = child->try_wait();
    if (!st || *st) co_return;
    timer.expires_after(50ms);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  platform::spawn_blocking([child] { (void)child->stop(1000ms); });
}

asio::awaitable<void> sidecar_reader(asio::posix::stream_descriptor out, std::shared_ptr<Pending> pending,
                                     std::shared_ptr<platform::Process> child) {
  std::array<char, 8192> buf;
  SidecarLineSplitter splitter;
  for (;;) {
    auto [ec, n] = co_await out.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0) break;
    const size_t dropped = splitter.dropped();
    for (const auto& line : splitter.feed(std::string_view(buf.data(), n))) handle_output_line(line, *pending);
    log_dropped_lines(splitter.dropped() - dropped);
    if (splitter.dropped() != dropped) fail_pending(*pending);
  }
  const size_t dropped = splitter.dropped();
  if (auto rest = splitter.finish()) handle_output_line(*rest, *pending);
  log_dropped_lines(splitter.dropped() - dropped);
  close_pending(*pending);
  out.close();
  co_await reap_after_output_end(std::move(child));
}

// The caller holds the slot lock.
Result<OcrSidecar> start_sidecar_process() {
  auto script = resolve_sidecar_script("ocr_sidecar.py");
  if (!script) return fail(script.error());
  auto log_path = sidecar_log_path();
  if (!log_path) return fail(log_path.error());
  auto opened = open_log(*log_path);
  if (!opened) return fail(opened.error());
  platform::Fd log = std::move(*opened);

  std::optional<platform::Process> child;
  std::string reason;
  for (std::string_view interpreter : kInterpreters) {
    platform::Command cmd{{std::string(interpreter), script->string()},
                          platform::inherited_environment(),
                          {},
                          platform::Redirect::pipe(),
                          platform::Redirect::pipe(),
                          platform::Redirect::to_fd(log.get())};
    auto started = platform::Process::start(cmd);
    if (started) {
      child.emplace(std::move(*started));
      break;
    }
    reason = platform::start_failure_reason(started.error(), cmd.argv[0]);
    if (reason != os_error_text(ENOENT)) break;
  }
  if (!child) return fail("could not start python (is it on PATH?): " + reason);

  platform::Fd in = std::move(child->pipe(platform::Stdio::in));
  if (!in) return fail("sidecar stdin unavailable");
  auto out = child->stream(platform::Stdio::out, platform::runtime().get_executor());
  if (!out.is_open()) return fail("sidecar stdout unavailable");
  ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) | O_NONBLOCK);

  auto pending = std::make_shared<Pending>();
  auto shared_child = std::make_shared<platform::Process>(std::move(*child));
  asio::co_spawn(out.get_executor(), sidecar_reader(std::move(out), pending, shared_child), [](std::exception_ptr e) {
    if (e) platform::report_uncaught("ocr sidecar reader", e);
  });
  return OcrSidecar{std::move(shared_child), std::move(in), std::move(pending),
                    "OCR sidecar exited — check " + log_path->string()};
}

bool output_ended(const OcrSidecar& s) {
  std::lock_guard lock(s.pending->mu);
  return s.pending->closed;
}

// Kills and reaps a sidecar that has left the slot.
void end_process(OcrSidecar& s) { (void)s.child->stop(0ms); }

// A sidecar whose output has ended can answer nothing: it is ended and the slot emptied, so the
// next request starts a new one instead of waiting out its time limit. The caller holds the
// slot lock.
void drop_if_ended(Slot& s) {
  if (s.sidecar && output_ended(*s.sidecar)) {
    end_process(*s.sidecar);
    s.sidecar.reset();
  }
}

}  // namespace

Result<ojson> sidecar_request(const ojson& request, std::stop_token stop) {
  uint64_t id = g_request_counter.fetch_add(1);
  auto line = sidecar_request_line(request, id);
  if (!line) return fail(line.error());

  auto waiter = std::make_shared<Waiter>();
  std::shared_ptr<Pending> pending;
  std::string exited_text;
  std::optional<OcrSidecar> broken;
  std::string write_error;
  {
    Slot& s = slot();
    std::lock_guard lock(s.mu);
    drop_if_ended(s);
    if (!s.sidecar) {
      auto started = start_sidecar_process();
      if (!started) return fail(started.error());
      s.sidecar.emplace(std::move(*started));
    }
    OcrSidecar& sc = *s.sidecar;
    pending = sc.pending;
    exited_text = sc.exited_text;
    {
      std::lock_guard plock(pending->mu);
      // Closed between the check above and now: the waiter answers with the exited text at once.
      if (pending->closed) waiter->closed = true;
      else pending->waiters.emplace(id, waiter);
    }
    auto written = write_within(sc.stdin_fd.get(), *line, std::chrono::milliseconds(limits().write_stall_ms.load()));
    if (!written) {
      {
        std::lock_guard plock(pending->mu);
        pending->waiters.erase(id);
      }
      broken.emplace(std::move(sc));
      s.sidecar.reset();
      write_error = written.error();
    }
  }
  if (broken) {
    // A sidecar that cannot take its input is of no further use; it is ended rather than left
    // running unreaped with nobody to talk to it.
    end_process(*broken);
    return fail("sidecar write failed: " + write_error);
  }

  std::unique_lock wait_lock(waiter->mu);
  waiter->cv.wait_for(wait_lock, stop, std::chrono::milliseconds(limits().reply_ms.load()),
                      [&] { return waiter->reply.has_value() || waiter->error.has_value() || waiter->closed; });
  if (waiter->reply) return std::move(*waiter->reply);
  if (waiter->error) return fail(*waiter->error);
  if (waiter->closed) return fail(exited_text);
  wait_lock.unlock();
  // Timed out or abandoned: the id leaves the map, so a reply that comes later is dropped.
  {
    std::lock_guard plock(pending->mu);
    pending->waiters.erase(id);
  }
  if (stop.stop_requested()) return fail(kSidecarRequestAbandoned);
  return fail("OCR request timed out");
}

Result<std::optional<std::string>> sidecar_ocr(const std::string& engine, const std::string& image_b64,
                                               const std::optional<std::string>& refine, std::stop_token stop) {
  ojson req = ojson::object();
  req["cmd"] = "ocr";
  req["engine"] = engine;
  req["image_b64"] = image_b64;
  if (refine) req["refine"] = *refine;
  auto reply = sidecar_request(req, std::move(stop));
  if (!reply) return fail(reply.error());
  return read_ocr_response(*reply);
}

void sidecar_request_async(ojson request, std::function<void(Result<ojson>)> done) {
  static auto* waits = new WaitingThreads;  // leaked: a wait may still run while statics go at exit
  // Only the exit stops these waits, before it ends the sidecar they wait on.
  static const bool hooked = platform::add_exit_hook(platform::ExitStage::producers, "sidecar requests",
                                                     [] { waits->stop_and_join_all(); });
  if (!hooked || platform::program_ending()) return done(fail("the program is ending"));
  waits->start("sidecar request", [request = std::move(request), done = std::move(done)](std::stop_token stop) {
    done(platform::run_guarded([&] { return sidecar_request(request, stop); }));
  });
}

VoidResult start_sidecar() {
  Slot& s = slot();
  std::lock_guard lock(s.mu);
  drop_if_ended(s);
  if (s.sidecar) return {};
  auto started = start_sidecar_process();
  if (!started) return fail(started.error());
  s.sidecar.emplace(std::move(*started));
  return {};
}

void stop_sidecar() {
  Slot& s = slot();
  std::lock_guard lock(s.mu);
  if (!s.sidecar) return;
  OcrSidecar sc = std::move(*s.sidecar);
  s.sidecar.reset();
  // Bounded, so a sidecar that no longer reads cannot hold the stop (and the slot) forever.
  (void)write_within(sc.stdin_fd.get(), "{\"cmd\":\"shutdown\"}\n", 2000ms);
  auto deadline = std::chrono::steady_clock::now() + 2000ms;
  while (std::chrono::steady_clock::now() < deadline) {
    auto st = sc.child->try_wait();
    if (!st || *st) break;
    std::this_thread::sleep_for(10ms);
  }
  end_process(sc);
}

void set_sidecar_time_limits(std::chrono::milliseconds reply, std::chrono::milliseconds write_stall) {
  limits().reply_ms = reply.count() > 0 ? reply.count() : 300'000;
  limits().write_stall_ms = write_stall.count() > 0 ? write_stall.count() : 30'000;
}

int sidecar_pid() {
  Slot& s = slot();
  std::lock_guard lock(s.mu);
  return s.sidecar ? s.sidecar->child->pid() : -1;
}

}  // namespace qrv::sidecar
