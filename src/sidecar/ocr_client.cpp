#include "sidecar/ocr_client.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/args.hpp"
#include "common/strings.hpp"
#include "platform/fd.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "shell/shell.hpp"
#include "sidecar/script.hpp"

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

using Answer = std::function<void(Result<ojson>)>;
struct Pending;

// One request's wait for its answer: the reply, or whichever failure comes first (the reply
// limit's timer, the sidecar's end, a failed write, an abandon). It is answered once; later
// answers are dropped. Callers of finish hold a reference of their own, since finishing takes
// the waiter out of the map that may hold the last other one.
class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  explicit Waiter(Answer answer) : answer_(std::move(answer)) {}

  enum class Entry { waiting, answered, closed };
  // Enters the waiter under `id` among `pending`'s and starts its reply limit. `answered` when
  // it was answered already (abandoned before it was sent), `closed` when the sidecar's output
  // has ended: nothing should be sent for it then.
  Entry enter(const std::shared_ptr<Pending>& pending, uint64_t id, std::chrono::milliseconds limit);

  void finish(Result<ojson> result);
  // Out of the waiting map, unanswered: only a later finish answers it now.
  void withdraw();

 private:
  void leave(const std::shared_ptr<Pending>& pending);

  bool answered() {
    std::lock_guard lock(mu_);
    return !answer_;
  }

  std::mutex mu_;
  Answer answer_;  // empty once answered
  std::shared_ptr<Pending> pending_;
  uint64_t id_ = 0;
  // On a strand of its own, so that its start and its cancel never run at the same time.
  std::shared_ptr<asio::steady_timer> timer_;
};

// One started sidecar's waiting requests, each under its own id. Closed once its output has
// ended: no request can wait on it any more, and the slot then knows the sidecar is gone.
struct Pending {
  explicit Pending(std::string exited) : exited_text(std::move(exited)) {}
  const std::string exited_text;
  std::mutex mu;
  bool closed = false;
  std::unordered_map<uint64_t, std::shared_ptr<Waiter>> waiters;
};

Waiter::Entry Waiter::enter(const std::shared_ptr<Pending>& pending, uint64_t id, std::chrono::milliseconds limit) {
  std::shared_ptr<asio::steady_timer> timer;
  {
    std::lock_guard plock(pending->mu);
    std::lock_guard lock(mu_);
    if (!answer_) return Entry::answered;
    if (pending->closed) return Entry::closed;
    pending->waiters.emplace(id, shared_from_this());
    pending_ = pending;
    id_ = id;
    timer_ = timer = std::make_shared<asio::steady_timer>(asio::make_strand(platform::runtime()));
  }
  asio::post(timer->get_executor(), [timer, weak = weak_from_this(), limit] {
    auto self = weak.lock();
    // Answered before its timer started: finish's cancel may have run already.
    if (!self || self->answered()) return;
    timer->expires_after(limit);
    timer->async_wait([weak](boost::system::error_code ec) {
      if (ec) return;
      if (auto waiter = weak.lock()) waiter->finish(fail("OCR request timed out"));
    });
  });
  return Entry::waiting;
}

void Waiter::finish(Result<ojson> result) {
  Answer answer;
  std::shared_ptr<Pending> pending;
  std::shared_ptr<asio::steady_timer> timer;
  {
    std::lock_guard lock(mu_);
    if (!answer_) return;
    answer = std::exchange(answer_, nullptr);
    pending = std::move(pending_);
    timer = std::move(timer_);
  }
  // Out of the map, so that a reply that comes later is dropped.
  leave(pending);
  if (timer) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  answer(std::move(result));
}

void Waiter::withdraw() {
  std::shared_ptr<Pending> pending;
  {
    std::lock_guard lock(mu_);
    pending = std::move(pending_);
  }
  leave(pending);
}

void Waiter::leave(const std::shared_ptr<Pending>& pending) {
  if (!pending) return;
  std::lock_guard plock(pending->mu);
  auto it = pending->waiters.find(id_);
  if (it != pending->waiters.end() && it->second.get() == this) pending->waiters.erase(it);
}

// The sidecar's standard input. Lines go out whole and in the order they were queued, written
// by a coroutine on the input's strand; nothing else waits for a write, so a sidecar that stops
// reading holds neither a thread nor the slot. Every member is the strand's.
struct Input {
  struct Line {
    std::string text;
    std::shared_ptr<Waiter> waiter;
  };
  explicit Input(asio::posix::stream_descriptor d) : fd(std::move(d)), stall(fd.get_executor()) {}
  asio::posix::stream_descriptor fd;
  asio::steady_timer stall;
  std::deque<Line> queue;
  uint64_t round = 0;     // each write's own, so that a stall timer that fired late cancels no other
  bool writing = false;   // the writer coroutine runs
  bool cut = false;       // a line is out in part: nothing else can follow it as a line of its own
  bool stalled = false;
  bool closed = false;    // stopped or broken: nothing more is written
};

struct OcrSidecar {
  // Shared with the output reader, which reaps the process as soon as its output ends.
  std::shared_ptr<platform::Process> child;
  std::shared_ptr<Input> input;
  std::shared_ptr<Pending> pending;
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

// A sidecar whose input failed is of no further use: it leaves the slot (unless a newer one
// is there already) and is ended rather than left running with nobody to talk to it; then the
// requests whose lines did not go out fail with the write's error. They leave the waiting map
// first, so the sidecar's end does not answer them with its exit text. On the input's strand.
void end_after_failed_write(Input& in, const std::shared_ptr<Pending>& pending,
                            std::shared_ptr<platform::Process> child, const std::string& why) {
  in.closed = true;
  boost::system::error_code ignored;
  in.fd.close(ignored);
  in.stall.cancel();
  std::vector<std::shared_ptr<Waiter>> failed;
  for (auto& line : in.queue) {
    line.waiter->withdraw();
    failed.push_back(std::move(line.waiter));
  }
  in.queue.clear();
  {
    Slot& s = slot();
    std::lock_guard lock(s.mu);
    if (s.sidecar && s.sidecar->pending == pending) s.sidecar.reset();
  }
  platform::spawn_blocking([child = std::move(child), failed = std::move(failed), why] {
    (void)child->stop(0ms);
    for (auto& waiter : failed) waiter->finish(fail("sidecar write failed: " + why));
  });
}

asio::awaitable<void> write_queued(std::shared_ptr<Input> in, std::shared_ptr<Pending> pending,
                                   std::shared_ptr<platform::Process> child) {
  while (!in->closed && !in->queue.empty()) {
    const std::string& text = in->queue.front().text;
    size_t written = 0;
    boost::system::error_code failed;
    // From the first write on, part of the line may be out.
    in->cut = true;
    while (written < text.size()) {
      const uint64_t round = ++in->round;
      in->stalled = false;
      in->stall.expires_after(std::chrono::milliseconds(limits().write_stall_ms.load()));
      in->stall.async_wait([in, round](boost::system::error_code ec) {
        if (ec || in->round != round) return;
        in->stalled = true;
        in->fd.cancel(ec);
      });
      auto [ec, n] = co_await in->fd.async_write_some(asio::buffer(text.data() + written, text.size() - written),
                                                       asio::as_tuple(asio::use_awaitable));
      // A stop took the input meanwhile, and with it the queue: what is left is the stop's.
      if (in->closed) co_return;
      ++in->round;
      in->stall.cancel();
      written += n;
      if (ec) {
        failed = ec;
        break;
      }
    }
    if (failed) {
      end_after_failed_write(*in, pending, std::move(child), os_error_text(in->stalled ? ETIMEDOUT : failed.value()));
      co_return;
    }
    in->cut = false;
    in->queue.pop_front();
  }
  in->writing = false;
}

// Queues the line of a request that waits in `sc`'s map. The caller holds the slot lock, so
// lines are queued in the order their requests took it.
void queue_line(const OcrSidecar& sc, std::string text, std::shared_ptr<Waiter> waiter) {
  asio::post(sc.input->fd.get_executor(), [in = sc.input, pending = sc.pending, child = sc.child,
                                           text = std::move(text), waiter = std::move(waiter)]() mutable {
    // Stopped or broken meanwhile: the sidecar's end answers the waiter.
    if (in->closed) return;
    in->queue.push_back({std::move(text), std::move(waiter)});
    if (in->writing) return;
    in->writing = true;
    asio::co_spawn(in->fd.get_executor(), write_queued(in, std::move(pending), std::move(child)),
                   [](std::exception_ptr e) {
                     if (e) platform::report_uncaught("ocr sidecar writer", e);
                   });
  });
}

// Nothing more is written; lines still queued are not sent, a write under way is given up. When
// no line went out in part, the descriptor comes back through `keep`, for a polite last line.
void close_input(const std::shared_ptr<Input>& input, std::function<void(platform::Fd)> keep = nullptr) {
  asio::post(input->fd.get_executor(), [in = input, keep = std::move(keep)] {
    in->closed = true;
    in->stall.cancel();
    platform::Fd fd;
    // Cancels a write under way before the line it writes is freed.
    if (in->fd.is_open()) fd = platform::Fd(in->fd.release());
    in->queue.clear();
    if (keep) keep(in->cut ? platform::Fd() : std::move(fd));
  });
}

// Every waiter learns at once that the sidecar exited.
void close_pending(Pending& pending) {
  std::unordered_map<uint64_t, std::shared_ptr<Waiter>> gone;
  {
    std::lock_guard lock(pending.mu);
    pending.closed = true;
    gone.swap(pending.waiters);
  }
  for (auto& [id, waiter] : gone) waiter->finish(fail(pending.exited_text));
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
  for (auto& [id, waiter] : failed) waiter->finish(fail(kSidecarReplyTooLong));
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
      if (waiter) waiter->finish(std::move(line.value));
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
void reap_after_output_end(std::shared_ptr<platform::Process> child) {
  platform::spawn_blocking([child = std::move(child)] {
    auto ended = child->wait_for(2000ms);
    if (ended && !*ended) (void)child->stop(1000ms);
  });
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
  reap_after_output_end(std::move(child));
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

  // Non-blocking, also for the polite stop's last line after the writer has handed it back.
  if (platform::Fd& end = child->pipe(platform::Stdio::in))
    ::fcntl(end.get(), F_SETFL, ::fcntl(end.get(), F_GETFL) | O_NONBLOCK);
  auto in = child->stream(platform::Stdio::in, asio::make_strand(platform::runtime()));
  if (!in.is_open()) return fail("sidecar stdin unavailable");
  auto out = child->stream(platform::Stdio::out, platform::runtime().get_executor());
  if (!out.is_open()) return fail("sidecar stdout unavailable");

  auto pending = std::make_shared<Pending>("OCR sidecar exited — check " + log_path->string());
  auto shared_child = std::make_shared<platform::Process>(std::move(*child));
  asio::co_spawn(out.get_executor(), sidecar_reader(std::move(out), pending, shared_child), [](std::exception_ptr e) {
    if (e) platform::report_uncaught("ocr sidecar reader", e);
  });
  return OcrSidecar{std::move(shared_child), std::make_shared<Input>(std::move(in)), std::move(pending)};
}

bool output_ended(const OcrSidecar& s) {
  std::lock_guard lock(s.pending->mu);
  return s.pending->closed;
}

// Kills and reaps a sidecar that has left the slot.
void end_process(OcrSidecar& s) {
  close_input(s.input);
  (void)s.child->stop(0ms);
}

// A sidecar whose output has ended can answer nothing: it is ended and the slot emptied, so the
// next request starts a new one instead of waiting out its time limit. The caller holds the
// slot lock.
void drop_if_ended(Slot& s) {
  if (s.sidecar && output_ended(*s.sidecar)) {
    end_process(*s.sidecar);
    s.sidecar.reset();
  }
}

// Sends the request and leaves `waiter` to its answer; starts the sidecar when none runs. The
// slot is held for the start and the queueing only, never for a write or a wait.
void begin_request(const ojson& request, const std::shared_ptr<Waiter>& waiter) {
  uint64_t id = g_request_counter.fetch_add(1);
  auto line = sidecar_request_line(request, id);
  if (!line) return waiter->finish(fail(line.error()));

  std::string exited_text;
  {
    Slot& s = slot();
    std::lock_guard lock(s.mu);
    drop_if_ended(s);
    if (!s.sidecar) {
      auto started = start_sidecar_process();
      if (!started) {
        exited_text = started.error();
      } else {
        s.sidecar.emplace(std::move(*started));
      }
    }
    if (s.sidecar) {
      OcrSidecar& sc = *s.sidecar;
      switch (waiter->enter(sc.pending, id, std::chrono::milliseconds(limits().reply_ms.load()))) {
        case Waiter::Entry::answered: return;
        case Waiter::Entry::waiting: queue_line(sc, std::move(*line), waiter); return;
        // Its output ended between the check above and now.
        case Waiter::Entry::closed: exited_text = sc.pending->exited_text; break;
      }
    }
  }
  waiter->finish(fail(exited_text));
}

// The page's requests that wait on the sidecar. The exit answers each of them as abandoned and
// returns once every answer has been given, before it ends the sidecar they wait on.
struct PageRequests {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  uint64_t next_key = 0;
  std::unordered_map<uint64_t, std::shared_ptr<Waiter>> waiting;

  bool join(uint64_t key, std::shared_ptr<Waiter> waiter) {
    std::lock_guard lock(mu);
    if (ended) return false;
    waiting.emplace(key, std::move(waiter));
    return true;
  }
  void leave(uint64_t key) {
    std::lock_guard lock(mu);
    waiting.erase(key);
    if (waiting.empty()) cv.notify_all();
  }
  void abandon_all() {
    std::vector<std::shared_ptr<Waiter>> all;
    {
      std::lock_guard lock(mu);
      ended = true;
      for (auto& [key, waiter] : waiting) all.push_back(waiter);
    }
    for (auto& waiter : all) waiter->finish(fail(kSidecarRequestAbandoned));
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return waiting.empty(); });
  }
};

PageRequests& page_requests() {
  static auto* r = new PageRequests;  // leaked: an answer may still be given while statics go at exit
  return *r;
}

}  // namespace

Result<ojson> sidecar_request(const ojson& request, std::stop_token stop) {
  struct Outcome {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<Result<ojson>> result;
  };
  auto outcome = std::make_shared<Outcome>();
  auto waiter = std::make_shared<Waiter>([outcome](Result<ojson> r) {
    {
      std::lock_guard lock(outcome->mu);
      outcome->result = std::move(r);
    }
    outcome->cv.notify_all();
  });
  begin_request(request, waiter);
  auto answered = [&] { return outcome->result.has_value(); };
  std::unique_lock lock(outcome->mu);
  if (!outcome->cv.wait(lock, stop, answered)) {
    lock.unlock();
    waiter->finish(fail(kSidecarRequestAbandoned));
    lock.lock();
    // An answer given meanwhile wins over the abandon.
    outcome->cv.wait(lock, answered);
  }
  return std::move(*outcome->result);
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
  static const bool hooked = platform::add_exit_hook(platform::ExitStage::producers, "sidecar requests",
                                                     [] { page_requests().abandon_all(); });
  if (!hooked || platform::program_ending()) return done(fail("the program is ending"));
  PageRequests& requests = page_requests();
  uint64_t key;
  {
    std::lock_guard lock(requests.mu);
    key = requests.next_key++;
  }
  auto waiter = std::make_shared<Waiter>([done = std::move(done), key](Result<ojson> r) {
    done(std::move(r));
    page_requests().leave(key);
  });
  if (!requests.join(key, waiter)) return waiter->finish(fail("the program is ending"));
  // The start and the queueing may block for a moment (a process start); the wait itself holds
  // no thread.
  platform::spawn_blocking([request = std::move(request), waiter] {
    try {
      begin_request(request, waiter);
    } catch (...) {
      waiter->finish(fail(platform::exception_message(std::current_exception())));
    }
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
  std::optional<OcrSidecar> taken;
  {
    Slot& s = slot();
    std::lock_guard lock(s.mu);
    if (!s.sidecar) return;
    taken = std::move(s.sidecar);
    s.sidecar.reset();
  }
  // The slot is free again: a request meanwhile starts a new sidecar rather than wait for this
  // one's end. The input comes back from its writer (at once, even while a write to a sidecar
  // that no longer reads is under way) for the polite last line, within the same bound as that
  // line's write: a runtime that no longer runs cannot hold the stop.
  OcrSidecar& sc = *taken;
  auto handed = std::make_shared<std::promise<platform::Fd>>();
  auto input = handed->get_future();
  close_input(sc.input, [handed](platform::Fd fd) { handed->set_value(std::move(fd)); });
  platform::Fd in;
  if (input.wait_for(2000ms) == std::future_status::ready) in = input.get();
  // Bounded, so a sidecar that no longer reads cannot hold the stop forever.
  if (in && write_within(in.get(), "{\"cmd\":\"shutdown\"}\n", 2000ms)) (void)sc.child->wait_for(2000ms);
  (void)sc.child->stop(0ms);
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
