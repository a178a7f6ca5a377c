#pragma once
// One connection pool per loaded URL: a fixed set of connections, each owned by a database
// thread of its own that takes jobs from one queue, and one more connection for the GTK main
// thread's short reads. The threads live in pool.cpp, the main thread's side in
// main_thread_reads.cpp.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "common/result.hpp"
#include "platform/owned_thread.hpp"
#include "sqlplugin/internal.hpp"

namespace qrv::sql::detail {

// Enough for both windows' handles to read while one of them writes.
inline constexpr size_t kPoolSize = 4;

// Leaves a connection with no transaction open. The connections are shared by every caller of
// the URL: a transaction left open by one call would swallow the next caller's writes and hold
// the write lock for good.
void end_open_transaction(sqlite3* conn);

// The threads keep the pool alive; once it is shut down they finish the queued jobs, close
// their connections and end. Every pool is opened, kept and closed by the owner below, never
// by its own threads.
//
// One more connection belongs to the GTK main thread. Every wake-up of another thread costs
// tens of microseconds here, twice per statement (there and back), which is more than a short
// read takes, and reads side by side on several threads each ran two to three times slower.
// So the selects that the page's messages bring are queued without waking anybody, and right
// after the message the main thread runs them itself, within the limits of a MainThreadRun. A
// read that turns out long or would wait for a lock goes to the database threads; what is left
// once the turn's time is spent goes to a free thread or the main thread's next turn.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // `limits` is null on a database thread; on the main thread a job that its limits decline
  // hands itself on (see run_async).
  using Job = std::function<void(sqlite3*, MainThreadRun* limits)>;

  static Result<std::shared_ptr<Pool>> open(const std::string& path);

  // False once the pool is shut down; the job is then not run.
  bool submit(Job job);

  // Main thread, inside its loop. Like submit, for a read that the main thread may run itself
  // once the current message has been handed on.
  bool submit_for_main(Job job);

  // The opening thread, before the pool is in use: the main thread's connection reads the
  // schema now, so that its first read of the page's is not the one that pays for it.
  void read_schema_for_main();

  // Refuses further jobs; the threads finish the queued ones and end.
  void shutdown();
  // After shutdown: waits for the threads to end, then closes the main thread's connection.
  // Nobody may be using that connection from outside (see PoolLease).
  void wait_closed();

 private:
  struct Queued {
    Job job;
    bool main_may_run;
  };

  Pool() = default;

  // A database thread's whole life on its connection.
  void work(sqlite3* conn);

  // Main thread: runs the queued reads it may run until none is left or the turn's time is
  // spent; what is left goes to a free database thread or the next turn.
  void drain();
  void post_drain();

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable closed_cv_;
  std::deque<Queued> queue_;
  bool closing_ = false;
  size_t live_ = 0;

  // The main thread's connection: used by drain() and read_schema_for_main() and closed by
  // wait_closed(), each holding main_mu_ (taken before mu_, never after).
  std::mutex main_mu_;
  sqlite3* main_conn_ = nullptr;
  MainThreadRun main_run_;
  // Whose turn it is to write, among the database threads (see t_write_turn).
  std::mutex write_turn_;
  // The database threads, joined by wait_closed (each holds the pool until it returns).
  std::mutex join_mu_;
  std::vector<platform::OwnedThread> threads_;
  // Main thread only.
  bool drain_posted_ = false;
};

// --- calls on a URL's pool (main_thread_reads.cpp) ------------------------------------------

// Queues the statements on the URL's pool; `done` is called exactly once, on a pool thread,
// on the main thread, or at once when the URL is not loaded. With `main_may_run` (a select
// handed on by the main thread inside its loop) the main thread may run it itself.
void run_async(const std::string& db, std::string query, ordered_json values, bool collect_rows,
               std::function<void(Result<Outcome>)> done, bool main_may_run = false);

// run_async, waited for: not on the GTK main thread.
Result<Outcome> wait_run(const std::string& db, const std::string& query,
                         const ordered_json& values, bool collect_rows);

// --- the pools' owner (pool_owner.cpp) -----------------------------------------------------
//
// One place opens, hands out, replaces and closes every URL's pool. A pool is known to the
// owner from its opening until it has been closed and waited for, so the exit's SQL stage
// closes every pool that has threads or a connection, also one that its load has not kept yet.
// A load holds its pool through a lease until it keeps the pool for its URL or gives up; while
// the lease lasts the pool may be shut down (it takes no more jobs) but its main thread's
// connection stays open, as the load reads the schema through it. Its close waits for the
// lease to end.

// What a call refused by the exit's SQL stage fails with.
inline constexpr const char* kEnding = "the program is ending";

class PoolLease {
 public:
  explicit PoolLease(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
  PoolLease(PoolLease&&) noexcept = default;
  PoolLease& operator=(PoolLease&&) = delete;
  PoolLease(const PoolLease&) = delete;
  // A pool that was not kept is closed and waited for.
  ~PoolLease() { close(); }

  Pool& pool() const { return *pool_; }

  // Keeps the pool as the URL's, in place of the one an earlier load kept; that one is closed
  // and waited for (its queued jobs answered, its threads ended) before this returns. Refused
  // with kEnding once the exit's stage has begun. The lease ends either way.
  VoidResult keep_as(const std::string& url);

  // Ends the lease and closes the pool, unless it was kept. Returns once it is closed.
  void close();

 private:
  std::shared_ptr<Pool> pool_;
};

// Opens a pool on the file and leases it to the caller. Refused with kEnding once the exit's
// stage has begun (it is then registered as the exit's last SQL step on the first call).
Result<PoolLease> open_pool(const std::string& path);

// For tests: runs `seam` in every opening once the pool's threads have started (or its opening
// has failed) and before the owner holds it, so a test can hold an opening there while the
// exit's stage begins. Empty: none. Thread rule: while no pool is being opened.
void set_open_seam_for_tests(std::function<void()> seam);

// The kept pool of a URL, or null.
std::shared_ptr<Pool> find_pool(const std::string& db);

// The page's close of one URL: false when none is kept. Returns once it is closed.
bool close_kept_pool(const std::string& db);
// The page's close of every URL: the kept pools are closed and waited for; a pool whose load is
// under way is left to that load.
void close_kept_pools();

// True once the exit's SQL stage has begun: nothing is opened any more.
bool pools_ending();

// The refusal of a call on a URL that is not loaded.
std::string not_loaded(const std::string& db);

}  // namespace qrv::sql::detail
