// The LunaTranslator and Textractor WebSocket clients and the start and stop of game capture.
//
// Each client is one coroutine on a strand of the runtime. While connected, two coroutines
// share the connection on that strand: a reader that handles frames, and a ticker whose timer
// every frame restarts; the ticker checks the run number and, on a stop, drops the connection
// (the reader then ends on the closed socket); the exit also cancels what each loop waits on.
// Nothing here blocks a worker thread.
#include <condition_variable>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "capture/internal.hpp"
#include "capture/utf.hpp"
#include "platform/runtime.hpp"

namespace qrv::capture {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;
using WsStream = websocket::stream<beast::tcp_stream>;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Source {
  SourceKind kind;
  uint16_t port;
  std::string path;
  uint64_t run;
  Timings t;
};

bool current(uint64_t run) { return detail::g_capture_generation.load() == run; }

awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(kTuple);
}

void set_state(const Source& src, SourceState s) { detail::set_source_state_for_run(src.kind, s, src.run); }

// One attempt, TCP connect and opening handshake together limited by the connect time-out.
awaitable<std::unique_ptr<WsStream>> connect(const Source& src) {
  auto ws = std::make_unique<WsStream>(co_await asio::this_coro::executor);
  auto deadline = std::chrono::steady_clock::now() + src.t.connect_timeout;
  auto& tcp = beast::get_lowest_layer(*ws);
  tcp.expires_at(deadline);
  asio::ip::tcp::endpoint ep(asio::ip::address_v4::loopback(), src.port);
  auto [connect_ec] = co_await tcp.async_connect(ep, kTuple);
  if (connect_ec) co_return nullptr;
  // The WebSocket stream keeps time itself from here on; the handshake gets what is left.
  tcp.expires_never();
  auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) co_return nullptr;
  websocket::stream_base::timeout opt{};
  opt.handshake_timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(left);
  opt.idle_timeout = websocket::stream_base::none();
  opt.keep_alive_pings = false;
  ws->set_option(opt);
  auto [hs_ec] = co_await ws->async_handshake("127.0.0.1:" + std::to_string(src.port), src.path, kTuple);
  if (hs_ec) co_return nullptr;
  co_return ws;
}

// The connected part of the loop; returns when the stream ended or the stop was noticed.
awaitable<void> session(const Source& src, WsStream& ws) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::optional<std::string> pending;  // Textractor: the last frame not yet emitted
  bool ended = false;
  const bool textractor = src.kind == SourceKind::textractor;

  // Control frames restart the timer too.
  ws.control_callback([&](websocket::frame_type, beast::string_view) { timer.cancel(); });

  auto reader = [&]() -> awaitable<void> {
    beast::flat_buffer buf;
    for (;;) {
      auto [ec, n] = co_await ws.async_read(buf, kTuple);
      if (ec) break;
      if (ws.got_text()) {
        std::string frame = beast::buffers_to_string(buf.data());
        if (textractor) pending = std::move(frame);
        else emit_text_captured(extract_ws_text(frame), SourceKind::luna);
      }
      buf.consume(buf.size());
      timer.cancel();
    }
    ended = true;
    timer.cancel();
  };

  auto ticker = [&]() -> awaitable<void> {
    for (;;) {
      if (ended) co_return;
      timer.expires_after(!textractor ? src.t.luna_check
                                      : pending ? src.t.textractor_pending : src.t.textractor_idle);
      auto [ec] = co_await timer.async_wait(kTuple);
      if (ended) co_return;
      if (ec) continue;  // restarted by a frame
      if (textractor && pending) {
        std::string text = std::move(*pending);
        pending.reset();
        if (scalar_count(text) > 3) emit_text_captured(text, SourceKind::textractor);
      }
      if (!current(src.run)) {
        // Dropped without a closing handshake; the reader ends on the closed socket.
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws).socket().close(ignored);
        co_return;
      }
    }
  };

  co_await (reader() && ticker());
  ws.control_callback();
}

awaitable<void> ws_loop(Source src) {
  for (;;) {
    if (!current(src.run)) co_return;
    set_state(src, SourceState::connecting);
    auto ws = co_await connect(src);
    if (ws) {
      set_state(src, SourceState::connected);
      co_await session(src, *ws);
      ws.reset();
    }
    set_state(src, SourceState::disconnected);
    co_await sleep_for(src.t.retry_delay);
  }
}

void report(const char* what, std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    std::cerr << "[capture] " << what << " ended: " << ex.what() << "\n";
  } catch (...) {
    std::cerr << "[capture] " << what << " ended\n";
  }
}

// The loops that have not ended yet, of this run and of runs before it. A stop lets them end at
// their next tick (a Textractor line still pending is emitted then); the exit cannot wait for
// that, nor for a retry or a connect's time-out, and cancels each on its strand, then waits
// for them all.
struct Loops {
  using Strand = asio::strand<asio::io_context::executor_type>;
  struct Entry {
    Strand strand;
    std::shared_ptr<asio::cancellation_signal> signal;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::map<uint64_t, Entry> live;
  uint64_t next = 0;
};

Loops& loops() {
  static auto* l = new Loops;  // leaked: a loop may still end while statics go at exit
  return *l;
}

bool cancelled(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& ex) {
    return ex.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

void spawn_loop(const char* what, awaitable<void> loop) {
  Loops& l = loops();
  auto strand = asio::make_strand(platform::runtime());
  auto signal = std::make_shared<asio::cancellation_signal>();
  uint64_t id = 0;
  {
    std::lock_guard lock(l.mu);
    id = l.next++;
    l.live.emplace(id, Loops::Entry{strand, signal});
  }
  asio::co_spawn(strand, std::move(loop),
                 asio::bind_cancellation_slot(signal->slot(), [what, id, signal](std::exception_ptr e) {
                   if (e && !cancelled(e)) report(what, e);
                   Loops& l = loops();
                   {
                     std::lock_guard lock(l.mu);
                     l.live.erase(id);
                   }
                   l.cv.notify_all();
                 }));
}

void cancel_loops() {
  std::vector<Loops::Entry> live;
  {
    std::lock_guard lock(loops().mu);
    for (auto& [id, entry] : loops().live) live.push_back(entry);
  }
  for (auto& entry : live)
    asio::post(entry.strand, [signal = entry.signal] { signal->emit(asio::cancellation_type::terminal); });
}

void wait_for_loops_to_end() {
  std::unique_lock lock(loops().mu);
  loops().cv.wait(lock, [] { return loops().live.empty(); });
}

}  // namespace

namespace detail {
awaitable<void> clipboard_poll_loop(uint64_t run, std::chrono::milliseconds period);

bool hook_exit() {
  // The exit's stage deadline bounds the wait for the loops.
  static const bool hooked = platform::add_exit_hook(platform::ExitStage::producers, "text capture", [] {
    stop_game_capture();
    cancel_loops();
    wait_for_loops_to_end();
  });
  return hooked;
}
}  // namespace detail

void start_game_capture(uint16_t luna_port, uint16_t textractor_port) {
  if (!detail::hook_exit() || platform::program_ending()) return;
  uint64_t run = detail::g_capture_generation.fetch_add(1) + 1;
  detail::begin_run(run);
  Timings t = timings();
  spawn_loop("luna loop", ws_loop({SourceKind::luna, luna_port, "/api/ws/text/origin", run, t}));
  spawn_loop("textractor loop", ws_loop({SourceKind::textractor, textractor_port, "/", run, t}));
  spawn_loop("clipboard watcher", detail::clipboard_poll_loop(run, t.clipboard_poll));
  emit_capture_status();
  // An exit that began meanwhile may have run its stop before these loops were there.
  if (platform::program_ending()) stop_game_capture();
}

void stop_game_capture() {
  detail::g_capture_generation.fetch_add(1);
  stop_hooker();
  detail::end_run();
  emit_capture_status();
}

}  // namespace qrv::capture
