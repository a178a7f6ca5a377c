// The pools' owner: every pool's opening, its lease to the load that opened it, its place as a
// URL's pool, its replacement and its close, and the exit's SQL stage that closes them all.
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "common/args.hpp"
#include "platform/runtime.hpp"
#include "sqlplugin/pool.hpp"

namespace qrv::sql::detail {
namespace {

// `open` holds every pool from its opening until it is closed and waited for, whether or not it
// is still the one `kept` gives for its URL (a replaced pool's threads are still finishing
// their jobs), with whether its load's lease still holds it. Once the exit's stage has begun
// (`ending`) nothing more is opened or kept. A pool being opened counts in `opening`, and the
// stage waits for those to be in `open`, so that nothing opened around its start is left out.
struct Owner {
  std::mutex mu;
  std::condition_variable changed;  // an opening or a lease ended
  std::map<std::string, std::shared_ptr<Pool>> kept;
  std::map<std::shared_ptr<Pool>, bool> open;  // pool -> leased
  size_t opening = 0;
  bool ending = false;
};

Owner& owner() {
  static auto* o = new Owner;  // leaked: pool threads may outlive static destruction
  return *o;
}

// Shuts the pools down at once, so that a load that holds one is refused its next job instead
// of being waited for through it; then waits for their leases, their threads and their close.
void close_and_forget(const std::vector<std::shared_ptr<Pool>>& pools) {
  auto& o = owner();
  for (auto& pool : pools) pool->shutdown();
  {
    std::unique_lock lock(o.mu);
    o.changed.wait(lock, [&] {
      for (auto& pool : pools) {
        auto it = o.open.find(pool);
        if (it != o.open.end() && it->second) return false;
      }
      return true;
    });
  }
  for (auto& pool : pools) pool->wait_closed();
  std::lock_guard lock(o.mu);
  for (auto& pool : pools) o.open.erase(pool);
}

// The exit's SQL stage: every pool that has threads or a connection is closed, also one whose
// load is still under way; that load is refused what it does next and ends with the program.
void close_for_good() {
  std::vector<std::shared_ptr<Pool>> pools;
  {
    auto& o = owner();
    std::unique_lock lock(o.mu);
    o.ending = true;
    o.changed.wait(lock, [&o] { return o.opening == 0; });
    for (auto& [pool, leased] : o.open) pools.push_back(pool);
    o.kept.clear();
  }
  close_and_forget(pools);
}

std::function<void()>& open_seam() {
  static auto* seam = new std::function<void()>;
  return *seam;
}

// False when the exit's SQL stage began before the first opening: nothing would close a pool.
bool exit_hook_added() {
  // Closing the last connection folds the write-ahead log back into the file.
  static const bool hooked =
      platform::add_exit_hook(platform::ExitStage::sql, "sql", [] { close_for_good(); });
  return hooked;
}

}  // namespace

Result<PoolLease> open_pool(const std::string& path) {
  if (!exit_hook_added()) return fail(kEnding);
  auto& o = owner();
  {
    std::lock_guard lock(o.mu);
    if (o.ending) return fail(kEnding);
    ++o.opening;
  }
  auto opened = Pool::open(path);
  if (open_seam()) open_seam()();
  bool ending = false;
  {
    std::lock_guard lock(o.mu);
    if (opened) o.open.emplace(*opened, true);
    ending = o.ending;
    if (--o.opening == 0) o.changed.notify_all();
  }
  if (!opened) return fail(opened.error());
  PoolLease lease(*opened);
  // The stage has begun meanwhile and waits for this lease: the lease's end closes the pool.
  if (ending) return fail(kEnding);
  return lease;
}

VoidResult PoolLease::keep_as(const std::string& url) {
  auto& o = owner();
  std::shared_ptr<Pool> replaced;
  {
    std::unique_lock lock(o.mu);
    if (o.ending) {
      lock.unlock();
      close();
      return fail(kEnding);
    }
    auto& slot = o.kept[url];
    replaced = std::move(slot);
    slot = pool_;
    o.open[pool_] = false;
    pool_.reset();
  }
  o.changed.notify_all();
  if (replaced) close_and_forget({replaced});
  return {};
}

void PoolLease::close() {
  if (!pool_) return;
  auto pool = std::move(pool_);
  auto& o = owner();
  {
    std::lock_guard lock(o.mu);
    if (auto it = o.open.find(pool); it != o.open.end()) it->second = false;
  }
  o.changed.notify_all();
  close_and_forget({pool});
}

std::shared_ptr<Pool> find_pool(const std::string& db) {
  auto& o = owner();
  std::lock_guard lock(o.mu);
  auto it = o.kept.find(db);
  return it == o.kept.end() ? nullptr : it->second;
}

bool close_kept_pool(const std::string& db) {
  auto& o = owner();
  std::shared_ptr<Pool> pool;
  {
    std::lock_guard lock(o.mu);
    auto it = o.kept.find(db);
    if (it == o.kept.end()) return false;
    pool = std::move(it->second);
    o.kept.erase(it);
  }
  close_and_forget({pool});
  return true;
}

void close_kept_pools() {
  auto& o = owner();
  std::vector<std::shared_ptr<Pool>> pools;
  {
    std::lock_guard lock(o.mu);
    for (auto& [url, pool] : o.kept) pools.push_back(pool);
    o.kept.clear();
  }
  close_and_forget(pools);
}

bool pools_ending() {
  auto& o = owner();
  std::lock_guard lock(o.mu);
  return o.ending;
}

void set_open_seam_for_tests(std::function<void()> seam) { open_seam() = std::move(seam); }

std::string not_loaded(const std::string& db) { return "database " + clip_text(db) + " not loaded"; }

}  // namespace qrv::sql::detail
