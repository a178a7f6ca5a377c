#pragma once
// The process's async runtime: a small pool of worker threads running one io_context (tasks,
// timers, coroutines), and a separate pool for blocking file and process work. Both come up on
// first use and live until the process ends.
#include <functional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace qrv::platform {

boost::asio::io_context& runtime();
boost::asio::thread_pool& blocking_pool();

// Runs `fn` as a task on the runtime; nothing waits for it.
inline void spawn_task(std::function<void()> fn) { boost::asio::post(runtime(), std::move(fn)); }

// Runs `fn` on the blocking pool; nothing waits for it.
inline void spawn_blocking(std::function<void()> fn) {
  boost::asio::post(blocking_pool(), std::move(fn));
}

// Work to do before the process exits (ending child processes, stopping capture). Hooks run
// once, newest first, on the thread that ends the process.
void add_exit_hook(std::string name, std::function<void()> hook);
void run_exit_hooks();

}  // namespace qrv::platform
