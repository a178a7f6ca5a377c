// The database threads of a URL's pool: each owns one connection and takes jobs from the
// pool's queue until the pool is shut down.
#include "sqlplugin/pool.hpp"

#include <cstdio>
#include <thread>
#include <vector>

namespace qrv::sql::detail {

void end_open_transaction(sqlite3* conn) {
  if (sqlite3_get_autocommit(conn)) return;
  sqlite3_exec(conn, "ROLLBACK", nullptr, nullptr, nullptr);
  std::fprintf(stderr, "[sql] rolled back a transaction that a statement left open\n");
}

Result<std::shared_ptr<Pool>> Pool::open(const std::string& path) {
  std::vector<sqlite3*> conns;
  for (size_t i = 0; i < kPoolSize + 1; ++i) {
    auto c = open_connection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    if (!c) {
      for (sqlite3* done : conns) sqlite3_close_v2(done);
      return fail(c.error());
    }
    conns.push_back(*c);
  }
  auto pool = std::shared_ptr<Pool>(new Pool);
  pool->main_conn_ = conns.back();
  conns.pop_back();
  sqlite3_busy_timeout(pool->main_conn_, 0);
  // Every few thousand steps: a few tens of microseconds of work between looks at the clock.
  sqlite3_progress_handler(pool->main_conn_, 4000, main_thread_progress, &pool->main_run_);
  pool->live_ = conns.size();
  for (sqlite3* c : conns) pool->threads_.emplace_back("sql", [pool, c] { pool->work(c); });
  return pool;
}

bool Pool::submit(Job job) {
  {
    std::lock_guard lock(mu_);
    if (closing_) return false;
    queue_.push_back({std::move(job), false});
  }
  cv_.notify_one();
  return true;
}

void Pool::shutdown() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  cv_.notify_all();
}

void Pool::wait_closed() {
  {
    std::unique_lock lock(mu_);
    closed_cv_.wait(lock, [this] { return live_ == 0; });
  }
  {
    // Each has closed its connection; what is left of each is its return.
    std::lock_guard joining(join_mu_);
    for (auto& t : threads_) t.join();
  }
  // Closed last, so that this close, the last of all, folds the write-ahead log back into the
  // file before wait_closed returns.
  std::lock_guard own(main_mu_);
  if (main_conn_) sqlite3_close_v2(main_conn_);
  main_conn_ = nullptr;
}

void Pool::work(sqlite3* conn) {
  t_write_turn = &write_turn_;
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) break;
      job = std::move(queue_.front().job);
      queue_.pop_front();
    }
    job(conn, nullptr);
    end_open_transaction(conn);
  }
  sqlite3_close_v2(conn);
  std::lock_guard lock(mu_);
  if (--live_ == 0) closed_cv_.notify_all();
}

}  // namespace qrv::sql::detail
