// A single queue drained by one idle source: posting is cheap, keeps its order, and what is
// left when the loop ends can be destroyed in one place without running.
#include "shell/main_thread.hpp"

#include <atomic>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include <glib.h>

namespace qrv::shell {
namespace {

using Work = std::function<void()>;

struct Queue {
  std::mutex mu;
  std::deque<Work> work;
  bool scheduled = false;  // an idle source is attached and will drain `work`
  bool ended = false;
  bool held = false;  // the end has begun: work waits, unrun, for end_main_loop_work
};

Queue& queue() {
  static Queue* q = new Queue;  // never destroyed: worker threads may post during exit
  return *q;
}

// The thread that loads the program is the main thread until the loop's owner says otherwise.
std::atomic<std::thread::id> g_main_thread{std::this_thread::get_id()};
std::atomic<bool> g_ended{false};

void run_guarded(Work& fn) {
  // An exception must not unwind through GLib's dispatch.
  try {
    fn();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[shell] work on the main thread failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "[shell] work on the main thread failed\n");
  }
}

gboolean drain(gpointer) {
  std::deque<Work> batch;
  {
    std::lock_guard lock(queue().mu);
    queue().scheduled = false;
    if (queue().ended || queue().held) return G_SOURCE_REMOVE;
    batch.swap(queue().work);
  }
  // Work posted while this batch runs waits for the next turn, so a busy poster cannot keep
  // the loop from drawing or quitting.
  for (auto& fn : batch) run_guarded(fn);
  return G_SOURCE_REMOVE;
}

}  // namespace

bool post_to_main(Work work) {
  auto& q = queue();
  {
    std::lock_guard lock(q.mu);
    if (!q.ended) {
      q.work.push_back(std::move(work));
      if (!q.scheduled && !q.held) {
        q.scheduled = true;
        g_idle_add_full(G_PRIORITY_DEFAULT, drain, nullptr, nullptr);
      }
      return true;
    }
  }
  // Destroyed outside the lock: its captures may post again (and be dropped in turn).
  work = nullptr;
  return false;
}

void run_on_main(Work fn) {
  if (on_main_thread() && !main_loop_ended()) {
    run_guarded(fn);
    return;
  }
  post_to_main(std::move(fn));
}

bool on_main_thread() { return std::this_thread::get_id() == g_main_thread.load(); }

bool main_loop_ended() { return g_ended.load(); }

bool in_main_loop() {
  return on_main_thread() && !main_loop_ended() && g_main_context_is_owner(g_main_context_default());
}

void mark_main_thread() { g_main_thread = std::this_thread::get_id(); }

void hold_main_loop_work() {
  std::lock_guard lock(queue().mu);
  queue().held = true;
}

void end_main_loop_work() {
  std::deque<Work> dropped;
  {
    std::lock_guard lock(queue().mu);
    queue().ended = true;
    g_ended = true;
    dropped.swap(queue().work);
  }
  dropped.clear();
}

}  // namespace qrv::shell
