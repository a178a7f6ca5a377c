#include "platform/runtime.hpp"

#include <algorithm>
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
    for (unsigned i = 0; i < n; ++i) std::thread([this] { ctx.run(); }).detach();
  }
};

struct ExitHooks {
  std::mutex mu;
  std::vector<std::pair<std::string, std::function<void()>>> hooks;
};

ExitHooks& exit_hooks() {
  static ExitHooks* h = new ExitHooks;
  return *h;
}

}  // namespace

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

void run_exit_hooks() {
  std::vector<std::pair<std::string, std::function<void()>>> hooks;
  {
    std::lock_guard lock(exit_hooks().mu);
    hooks.swap(exit_hooks().hooks);
  }
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) it->second();
}

}  // namespace qrv::platform
