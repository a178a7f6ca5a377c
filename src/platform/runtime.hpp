#pragma once
// The process's async runtime: a small pool of worker threads running one io_context (tasks,
// timers, coroutines), and a separate pool for blocking file and process work. Both come up on
// first use; the exit stops them after its stages and joins their threads.
//
// An exception never crosses a thread boundary: spawn_task and spawn_blocking catch whatever
// the work throws and write it to standard error, and the runtime's threads survive a throw
// from a coroutine or handler. Work that owes the page an answer wraps its body in
// run_guarded, so a throw becomes the answer's error instead of a silence.
#include <chrono>
#include <exception>
#include <functional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "common/result.hpp"

namespace qrv::platform {

boost::asio::io_context& runtime();
boost::asio::io_context& blocking_pool();

// Writes "[runtime] {where}: {what}" to standard error for an exception that nobody answers.
void report_uncaught(const char* where, std::exception_ptr e) noexcept;

// `fn`, with whatever it throws written to standard error instead of leaving the thread.
inline std::function<void()> logging_throws(const char* where, std::function<void()> fn) {
  return [where, fn = std::move(fn)] {
    try {
      fn();
    } catch (...) {
      report_uncaught(where, std::current_exception());
    }
  };
}

// Runs `fn` as a task on the runtime; nothing waits for it.
inline void spawn_task(std::function<void()> fn) {
  boost::asio::post(runtime(), logging_throws("task", std::move(fn)));
}

// Runs `fn` on the blocking pool; nothing waits for it.
inline void spawn_blocking(std::function<void()> fn) {
  boost::asio::post(blocking_pool(), logging_throws("blocking job", std::move(fn)));
}

// The message of an exception in flight (what() for std::exception), for answers and logs.
std::string exception_message(std::exception_ptr e);

// Calls `fn` (which returns a Result) and turns anything it throws into a failure carrying
// the exception's message.
template <class Fn>
auto run_guarded(Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (...) {
    return tl::unexpected<std::string>(exception_message(std::current_exception()));
  }
}

// The exit runs in stages, always in this order whatever the order the hooks were added in:
// first what produces work (capture loops, the hooker, OCR, loopback, the recorder, which is
// asked to finish its file), then every child process that is still running, then the SQL
// connections, which fold their logs back into the files. The hooks of one stage run side by
// side, each on a thread of its own; a stage ends when they all have returned or when its
// deadline has passed, so a hook stuck on a peer holds neither the later stages nor the exit.
// Such a hook is named on standard error and left to the end of the process.
enum class ExitStage { producers, children, sql };
inline constexpr ExitStage kExitStages[] = {ExitStage::producers, ExitStage::children, ExitStage::sql};
const char* exit_stage_name(ExitStage stage);
std::chrono::milliseconds exit_stage_deadline(ExitStage stage);
// For tests, which cannot wait the real deadlines out. Thread rule: before run_exit_hooks.
void set_exit_stage_deadline(ExitStage stage, std::chrono::milliseconds limit);

// Adds work to a stage of the exit. False when that stage has already begun: the program is
// ending and nothing would run the hook, so the caller must not start what the hook would
// have ended. Thread rule: any thread.
[[nodiscard]] bool add_exit_hook(ExitStage stage, std::string name, std::function<void()> hook);
// Marks the program as ending (for good: see program_ending()) and runs the stages. The one
// entry of the exit; a second call waits for the first to finish. Not from a hook.
void run_exit_hooks();
// Marks the program as ending without running the stages yet, for the one who then runs them
// (the shell, as its last window goes); true for the first caller only. Thread rule: any thread.
bool begin_program_end();
// True once the program has begun ending (begin_program_end or run_exit_hooks): from then on
// no window request is taken, no child process is started, since nothing would be left to end
// it, and no HTTP request runs on. Thread rule: any thread.
bool program_ending();
// The process's end once the exit has run: the exit code as exit() gives it, unless a thread of
// ours still runs (one the exit could not join), in which case static destructors must not run
// under it: standard streams are flushed and the process ends at once. Thread rule: the main
// thread, after run_exit_hooks.
[[noreturn]] void end_process(int code);

}  // namespace qrv::platform
