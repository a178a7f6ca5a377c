/*
 * Runs loopback servers for tests, each with its own background io thread, while the test thread
 * drives them through blocking calls. An accept loop on that thread turns each incoming connection
 * into a coroutine or a held socket, and progress lands in mutex-guarded counters that the test
 * can read or wait on. Work on the session list or the held sockets is posted to the io thread,
 * and the caller blocks on a promise until it has run. Constructors bind, listen and spawn the
 * accept loop before the thread starts; destructors close the acceptor on the thread, then stop
 * and join it.
 */
#include "ws_server.hpp"

#include <condition_variable>
#include <future>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace qrv::capture::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace std::chrono_literals;
// Awaiting with this token yields the error code as a tuple element instead of throwing, so a
// dropped connection ends in an ordinary branch.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace {

// Counters a test waits on.
struct Counters {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  int accepted = 0;
  int ended = 0;
  std::string target;
  // The member pointer lets one function serve both counts. The lock is released before notifying,
  // so a woken waiter does not run straight into it.
  void bump(int Counters::*field) {
    {
      std::lock_guard lock(mu);
      ++(this->*field);
    }
    cv.notify_all();
  }
  // Returns false if the count has not reached n within 30 seconds. The test is >=, so a waiter
  // for 1 still succeeds when 2 arrive before it wakes, and a count already reached returns at
  // once.
  bool wait(int Counters::*field, int n) const {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return this->*field >= n; });
  }
};

// An io_context on a thread of its own.
struct Loop {
  asio::io_context ioc;
  std::thread thread;
  void start() {
    thread = std::thread([this] {
      // Without the guard, run() would return as soon as no work was pending, and a later post
      // would never run and leave its caller waiting for good.
      auto guard = asio::make_work_guard(ioc);
      ioc.run();
    });
  }
  void stop() {
    ioc.stop();
    if (thread.joinable()) thread.join();
  }
};

}  // namespace

struct WsServer::Impl {
  // Declared first and so destroyed last: the acceptor and the streams need the io_context while
  // they are torn down.
  Loop loop;
  tcp::acceptor acceptor{loop.ioc};
  Counters counters;
  std::list<std::shared_ptr<websocket::stream<beast::tcp_stream>>> sessions;  // io thread only

  asio::awaitable<void> serve(tcp::socket socket) {
    auto ws = std::make_shared<websocket::stream<beast::tcp_stream>>(std::move(socket));
    beast::flat_buffer buf;
    beast::http::request<beast::http::string_body> req;
    // The upgrade request is read separately so that its target is at hand later; async_accept
    // then answers this same request. A connection failing in either step touches neither counter.
    auto [rec, rn] = co_await beast::http::async_read(ws->next_layer(), buf, req, kTuple);
    if (rec) co_return;
    (void)rn;
    auto [aec] = co_await ws->async_accept(req, kTuple);
    if (aec) co_return;
    {
      std::lock_guard lock(counters.mu);
      counters.target = std::string(req.target());
    }
    sessions.push_back(ws);
    // A list iterator stays valid while other sessions are added or erased, so it can be kept
    // across the awaits below.
    auto it = std::prev(sessions.end());
    // Comes after the target is stored and the session listed, so a test woken by wait_accepted
    // finds both in place.
    counters.bump(&Counters::accepted);
    beast::flat_buffer in;
    for (;;) {
      // Incoming data is discarded, but the read must stay pending: it handles control frames and
      // is how the end of the connection is noticed.
      auto [ec, n] = co_await ws->async_read(in, kTuple);
      if (ec) break;
      in.consume(n);
    }
    sessions.erase(it);
    counters.bump(&Counters::ended);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(loop.ioc, serve(std::move(socket)), asio::detached);
    }
  }

  // Blocks the calling thread, which keeps `data` and `done` alive for the coroutine. Called on
  // the io thread it would wait for itself.
  void send(const std::string& data, bool text) {
    std::promise<void> done;
    asio::co_spawn(loop.ioc, [&]() -> asio::awaitable<void> {
      // Each write suspends, and a session may erase itself from the list meanwhile. The copied
      // shared pointers keep both the iteration and the streams valid.
      auto all = std::vector(sessions.begin(), sessions.end());
      for (auto& ws : all) {
        ws->text(text);
        co_await ws->async_write(asio::buffer(data), kTuple);
      }
      done.set_value();
    }, asio::detached);
    done.get_future().wait();
  }
};

WsServer::WsServer(uint16_t port) : impl_(std::make_unique<Impl>()) {
  tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
  impl_->acceptor.open(ep.protocol());
  // Lets a fixed port be bound again while connections of an earlier server still linger in
  // TIME_WAIT.
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->loop.ioc, impl_->accept_loop(), asio::detached);
  impl_->loop.start();
}

WsServer::~WsServer() {
  drop_all();
  std::promise<void> closed;
  asio::post(impl_->loop.ioc, [&] {
    impl_->acceptor.close();
    closed.set_value();
  });
  closed.get_future().wait();
  impl_->loop.stop();
}

uint16_t WsServer::port() const { return impl_->acceptor.local_endpoint().port(); }
int WsServer::accepted() const {
  std::lock_guard lock(impl_->counters.mu);
  return impl_->counters.accepted;
}
int WsServer::ended() const {
  std::lock_guard lock(impl_->counters.mu);
  return impl_->counters.ended;
}
bool WsServer::wait_accepted(int n) const { return impl_->counters.wait(&Counters::accepted, n); }
bool WsServer::wait_ended(int n) const { return impl_->counters.wait(&Counters::ended, n); }
std::string WsServer::last_target() const {
  std::lock_guard lock(impl_->counters.mu);
  return impl_->counters.target;
}
void WsServer::send_text(const std::string& text) { impl_->send(text, true); }
void WsServer::send_binary(const std::string& bytes) { impl_->send(bytes, false); }

// Closing the sockets makes each pending read in serve() fail, and that coroutine then erases its
// session and counts it as ended. Those completions run after this handler, so the list does not
// change under the loop, and ended() may still lag when this returns.
void WsServer::drop_all() {
  std::promise<void> done;
  asio::post(impl_->loop.ioc, [&] {
    for (auto& ws : impl_->sessions) {
      boost::system::error_code ignored;
      beast::get_lowest_layer(*ws).socket().close(ignored);
    }
    done.set_value();
  });
  done.get_future().wait();
}

struct SilentListener::Impl {
  Loop loop;
  tcp::acceptor acceptor{loop.ioc};
  Counters counters;
  // Keeping the sockets here holds the connections open; a destroyed socket would close, and the
  // client would see an end instead of silence.
  std::vector<tcp::socket> held;  // io thread only

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      held.push_back(std::move(socket));
      counters.bump(&Counters::accepted);
    }
  }
};

SilentListener::SilentListener() : impl_(std::make_unique<Impl>()) {
  tcp::endpoint ep(asio::ip::address_v4::loopback(), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->loop.ioc, impl_->accept_loop(), asio::detached);
  impl_->loop.start();
}

SilentListener::~SilentListener() {
  std::promise<void> closed;
  asio::post(impl_->loop.ioc, [&] {
    impl_->acceptor.close();
    impl_->held.clear();
    closed.set_value();
  });
  closed.get_future().wait();
  impl_->loop.stop();
}

uint16_t SilentListener::port() const { return impl_->acceptor.local_endpoint().port(); }
int SilentListener::accepted() const {
  std::lock_guard lock(impl_->counters.mu);
  return impl_->counters.accepted;
}
bool SilentListener::wait_accepted(int n) const { return impl_->counters.wait(&Counters::accepted, n); }

// Binding to port 0 lets the system choose a free port. The acceptor is destroyed on return, after
// the number has been read.
uint16_t closed_port() {
  asio::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

}  // namespace qrv::capture::test
