// The clipboard watcher: the fallback source of game capture, read only while no better source
// is connected.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "capture/internal.hpp"
#include "common/strings.hpp"

namespace qrv::capture::detail {

namespace asio = boost::asio;

asio::awaitable<void> clipboard_poll_loop(uint64_t run, std::chrono::milliseconds period) {
  // Whatever the clipboard holds when capture starts is the baseline, never captured.
  auto first = read_clipboard();
  std::string last = first ? *first : std::string();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (g_capture_generation.load() != run) co_return;
    timer.expires_after(period);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    bool active = active_source_rank() == 0 && g_capture_generation.load() == run;
    set_clipboard_active_for_run(active, run);
    if (!active) continue;
    auto text = read_clipboard();
    if (!text || *text == last) continue;
    last = *text;
    if (is_cjk_text(trim_unicode_ws(last))) emit_text_captured(last, SourceKind::clipboard);
  }
}

}  // namespace qrv::capture::detail
