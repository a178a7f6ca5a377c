#include "platform/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>

#include "platform/owned_thread.hpp"

namespace qrv::platform {
namespace {

using namespace std::chrono_literals;

// One io_context and the threads that run it. The exit stops it once its stages are done and
// joins the threads; what is still queued then is dropped.
struct Pool {
  boost::asio::io_context ctx;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{ctx.get_executor()};
  std::vector<OwnedThread> threads;
  Pool(const char* name, unsigned n) {
    for (unsigned i = 0; i < n; ++i) threads.emplace_back(name, [this] { serve(); });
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

std::atomic<Pool*> g_runtime{nullptr};
std::atomic<Pool*> g_blocking{nullptr};

// Leaked on purpose: a thread that did not end at the exit may still run while static
// destructors go.
Pool& pool(std::atomic<Pool*>& slot, const char* name, unsigned n) {
  static std::mutex mu;
  if (Pool* p = slot.load()) return *p;
  std::lock_guard lock(mu);
  if (Pool* p = slot.load()) return *p;
  auto* p = new Pool(name, n);
  slot.store(p);
  return *p;
}

// The last step of the exit: the stages are done, nothing is left for the pools to do.
void stop_pools(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (auto* slot : {&g_runtime, &g_blocking}) {
    Pool* p = slot->load();
    if (!p) continue;
    p->guard.reset();
    p->ctx.stop();
    for (auto& t : p->threads) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (!t.join_for(std::max(left, 0ms)))
        std::fprintf(stderr, "[exit] a %s thread is still busy; the exit goes on without it\n", t.name().c_str());
    }
  }
}

struct ExitHooks {
  std::mutex mu;
  std::mutex running;  // held for the whole exit: a second caller waits for the first
  struct Hook {
    ExitStage stage;
    std::string name;
    std::function<void()> fn;
  };
  std::vector<Hook> hooks;
  // Stages that have begun; a hook added to one of them would never run.
  bool begun[std::size(kExitStages)] = {};
  std::chrono::milliseconds deadline[std::size(kExitStages)] = {5000ms, 3000ms, 3000ms};
  // Hook threads that overran their stage: kept, never joined, until the process ends.
  std::vector<OwnedThread> overran;
};

std::atomic<bool> g_ending{false};

size_t index_of(ExitStage stage) { return static_cast<size_t>(stage); }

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

boost::asio::io_context& runtime() {
  return pool(g_runtime, "runtime", std::clamp(std::thread::hardware_concurrency(), 2u, 4u)).ctx;
}

boost::asio::io_context& blocking_pool() { return pool(g_blocking, "blocking", 8).ctx; }

const char* exit_stage_name(ExitStage stage) {
  switch (stage) {
    case ExitStage::producers: return "producers";
    case ExitStage::children: return "child processes";
    case ExitStage::sql: return "sql";
  }
  return "?";
}

std::chrono::milliseconds exit_stage_deadline(ExitStage stage) {
  std::lock_guard lock(exit_hooks().mu);
  return exit_hooks().deadline[index_of(stage)];
}

void set_exit_stage_deadline(ExitStage stage, std::chrono::milliseconds limit) {
  std::lock_guard lock(exit_hooks().mu);
  exit_hooks().deadline[index_of(stage)] = limit;
}

bool add_exit_hook(ExitStage stage, std::string name, std::function<void()> hook) {
  ExitHooks& h = exit_hooks();
  std::lock_guard lock(h.mu);
  if (h.begun[index_of(stage)]) {
    std::fprintf(stderr, "[exit] \"%s\" comes after the %s stage has begun; not started\n", name.c_str(),
                 exit_stage_name(stage));
    return false;
  }
  h.hooks.push_back({stage, std::move(name), std::move(hook)});
  return true;
}

bool begin_program_end() { return !g_ending.exchange(true); }

bool program_ending() { return g_ending.load(); }

void end_process(int code) {
  if (running_owned_threads().empty()) std::exit(code);
  std::fflush(nullptr);
  ::_exit(code);
}

namespace {

// Runs one stage's hooks side by side and waits for them until the stage's deadline.
void run_stage(ExitStage stage) {
  ExitHooks& h = exit_hooks();
  std::vector<ExitHooks::Hook> hooks;
  std::chrono::milliseconds limit;
  {
    std::lock_guard lock(h.mu);
    h.begun[index_of(stage)] = true;
    limit = h.deadline[index_of(stage)];
    for (auto it = h.hooks.begin(); it != h.hooks.end();) {
      if (it->stage == stage) {
        hooks.push_back(std::move(*it));
        it = h.hooks.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (hooks.empty()) return;
  std::vector<OwnedThread> threads;
  for (auto& hook : hooks) threads.emplace_back("exit " + hook.name, std::move(hook.fn));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (size_t i = 0; i < threads.size(); ++i) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (threads[i].join_for(std::max(left, 0ms))) continue;
    std::fprintf(stderr, "[exit] %s: \"%s\" has not ended within %lld ms; the exit goes on without it\n",
                 exit_stage_name(stage), hooks[i].name.c_str(), static_cast<long long>(limit.count()));
    std::lock_guard lock(h.mu);
    h.overran.push_back(std::move(threads[i]));
  }
}

}  // namespace

void run_exit_hooks() {
  ExitHooks& h = exit_hooks();
  std::lock_guard running(h.running);
  g_ending.store(true);
  const auto began = std::chrono::steady_clock::now();
  for (ExitStage stage : kExitStages) run_stage(stage);
  // An HTTP transfer under way sees the end within about a second (libcurl's progress
  // callback), so a blocking job waiting on a peer that never answers is done well inside this.
  stop_pools(2000ms);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  std::string left;
  for (const auto& name : running_owned_threads()) left += (left.empty() ? "" : ", ") + name;
  std::fprintf(stderr, "[exit] stages done in %lld ms; %s\n", static_cast<long long>(took.count()),
               left.empty() ? "no thread of ours left running" : ("still running: " + left).c_str());
}

}  // namespace qrv::platform
