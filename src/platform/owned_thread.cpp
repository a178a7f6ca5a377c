#include "platform/owned_thread.hpp"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

#include <pthread.h>

#include "platform/runtime.hpp"

namespace qrv::platform {

struct OwnedThread::State {
  std::string name;
  uint64_t serial = 0;
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
};

namespace {

// The bodies still running, by start order, for the exit's report. A thread whose owner was
// dropped on that same thread (a handler that ends its own loop) cannot be joined there; it
// waits here and is joined by the next start, or by the exit.
struct Registry {
  std::mutex mu;
  uint64_t next = 0;
  std::map<uint64_t, std::string> running;
  std::vector<std::pair<std::shared_ptr<OwnedThread::State>, std::jthread>> orphans;
};

Registry& registry() {
  static auto* r = new Registry;  // leaked: threads may still end while statics are destroyed
  return *r;
}

bool has_ended(OwnedThread::State& s) {
  std::lock_guard lock(s.mu);
  return s.ended;
}

void join_ended_orphans() {
  std::vector<std::jthread> done;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    for (auto it = r.orphans.begin(); it != r.orphans.end();) {
      if (has_ended(*it->first)) {
        done.push_back(std::move(it->second));
        it = r.orphans.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : done) t.join();
}

const std::string kNoName;

}  // namespace

void OwnedThread::start(std::string name, std::function<void(std::stop_token)> body) {
  state_ = std::make_shared<State>();
  join_ended_orphans();
  state_->name = std::move(name);
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    state_->serial = r.next++;
    r.running.emplace(state_->serial, state_->name);
  }
  thread_ = std::jthread([s = state_, body = std::move(body)](std::stop_token stop) {
    try {
      body(std::move(stop));
    } catch (...) {
      report_uncaught(s->name.c_str(), std::current_exception());
    }
    {
      Registry& r = registry();
      std::lock_guard lock(r.mu);
      r.running.erase(s->serial);
    }
    std::lock_guard lock(s->mu);
    s->ended = true;
    s->cv.notify_all();
  });
  // Named from here, so the name is there as soon as the thread exists to anyone who asks.
  ::pthread_setname_np(thread_.native_handle(), state_->name.substr(0, 15).c_str());
}

OwnedThread::OwnedThread(OwnedThread&& other) noexcept
    : state_(std::move(other.state_)), thread_(std::move(other.thread_)) {}

OwnedThread& OwnedThread::operator=(OwnedThread&& other) noexcept {
  if (this != &other) {
    join_now();
    state_ = std::move(other.state_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

OwnedThread::~OwnedThread() { join_now(); }

void OwnedThread::join_now() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  if (is_current()) {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    r.orphans.emplace_back(std::move(state_), std::move(thread_));
    return;
  }
  thread_.join();
}

const std::string& OwnedThread::name() const { return state_ ? state_->name : kNoName; }

void OwnedThread::request_stop() { thread_.request_stop(); }

std::stop_token OwnedThread::stop_token() const { return thread_.get_stop_token(); }

bool OwnedThread::ended() const { return !state_ || has_ended(*state_); }

bool OwnedThread::is_current() const { return thread_.joinable() && thread_.get_id() == std::this_thread::get_id(); }

bool OwnedThread::join_for(std::chrono::milliseconds limit) {
  if (!thread_.joinable()) return true;
  if (is_current()) return false;
  {
    std::unique_lock lock(state_->mu);
    if (!state_->cv.wait_for(lock, limit, [&] { return state_->ended; })) return false;
  }
  thread_.join();  // the body has returned; only the thread's own end is left
  return true;
}

void OwnedThread::join() {
  if (!thread_.joinable() || is_current()) return;
  thread_.join();
}

bool OwnedThread::stop_and_join_for(std::chrono::milliseconds limit) {
  request_stop();
  return join_for(limit);
}

std::vector<std::string> running_owned_threads() {
  join_ended_orphans();
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  std::vector<std::string> names;
  for (const auto& [serial, name] : r.running) names.push_back(name);
  return names;
}

}  // namespace qrv::platform
