// The clipboard watcher: the fallback source of game capture, read only while no better source
// is connected.
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "capture/internal.hpp"
#include "common/strings.hpp"
#include "plugins/plugins.hpp"

namespace qrv::capture::detail {

namespace asio = boost::asio;

namespace {

// How long the main loop may take to answer a read before this poll gives up on it.
constexpr std::chrono::milliseconds kReadLimit{2000};

// The clipboard's text, read on the main thread. The poll waits for the answer on a timer
// instead of on a runtime worker, so a busy main thread (a long read, the exit) holds no
// thread that other commands share. The loop runs on a strand: the answer's wake-up is posted
// to it, so it cannot race the wait.
asio::awaitable<Result<std::string>> read_clipboard() {
  if (auto reader = clipboard_reader_seam()) co_return reader();
  struct Read {
    explicit Read(const asio::any_io_executor& ex) : wake(ex) {}
    asio::steady_timer wake;
    std::mutex mu;
    std::optional<Result<std::string>> result;
  };
  auto read = std::make_shared<Read>(co_await asio::this_coro::executor);
  read->wake.expires_after(kReadLimit);
  plugins::request_clipboard_text([read](Result<std::string> r) {
    {
      std::lock_guard lock(read->mu);
      read->result = std::move(r);
    }
    asio::post(read->wake.get_executor(), [read] { read->wake.cancel(); });
  });
  co_await read->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  std::lock_guard lock(read->mu);
  if (read->result) co_return std::move(*read->result);
  co_return Result<std::string>(fail("the clipboard did not answer in time"));
}

}  // namespace

asio::awaitable<void> clipboard_poll_loop(uint64_t run, std::chrono::milliseconds period) {
  // Whatever the clipboard holds when capture starts is the baseline, never captured.
  auto first = co_await read_clipboard();
  std::string last = first ? *first : std::string();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (g_capture_generation.load() != run) co_return;
    timer.expires_after(period);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    bool active = active_source_rank() == 0 && g_capture_generation.load() == run;
    set_clipboard_active_for_run(active, run);
    if (!active) continue;
    auto text = co_await read_clipboard();
    if (!text || *text == last) continue;
    last = *text;
    if (is_cjk_text(trim_unicode_ws(last))) emit_text_captured(last, SourceKind::clipboard);
  }
}

}  // namespace qrv::capture::detail
