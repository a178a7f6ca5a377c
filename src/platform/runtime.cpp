#include "platform/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

namespace qrv::platform {
namespace {

struct Runtime {
  boost::asio::io_context ctx;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{ctx.get_executor()};
  Runtime() {
    unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    for (unsigned i = 0; i < n; ++i) std::thread([this] { serve(); }).detach();
  }
  // run() ends when a handler throws (a coroutine spawned with `detached` rethrows there); the
  // thread logs it and goes back to serving instead of ending the process.
  void serve() {
    for (;;) {
      try {
        ctx.run();
        return;
      } catch (...) {
        report_uncaught("runtime thread", std::current_exception());
      }
    }
  }
};

struct ExitHooks {
  std::mutex mu;
  std::vector<std::pair<std::string, std::function<void()>>> hooks;
};

std::atomic<bool> g_ending{false};

ExitHooks& exit_hooks() {
  static ExitHooks* h = new ExitHooks;
  return *h;
}

}  // namespace

std::string exception_message(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
  }
  return "unknown exception";
}

void report_uncaught(const char* where, std::exception_ptr e) noexcept {
  try {
    std::fprintf(stderr, "[runtime] %s: %s\n", where, exception_message(e).c_str());
  } catch (...) {
  }
}

// Leaked on purpose: worker threads may still run while static destructors go at exit.
boost::asio::io_context& runtime() {
  static Runtime* rt = new Runtime;
  return rt->ctx;
}

boost::asio::thread_pool& blocking_pool() {
  static auto* pool = new boost::asio::thread_pool(8);
  return *pool;
}

void add_exit_hook(std::string name, std::function<void()> hook) {
  std::lock_guard lock(exit_hooks().mu);
  exit_hooks().hooks.emplace_back(std::move(name), std::move(hook));
}

bool program_ending() { return g_ending.load(); }

void run_exit_hooks() {
  g_ending.store(true);
  std::vector<std::pair<std::string, std::function<void()>>> hooks;
  {
    std::lock_guard lock(exit_hooks().mu);
    hooks.swap(exit_hooks().hooks);
  }
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) it->second();
}

}  // namespace qrv::platform
