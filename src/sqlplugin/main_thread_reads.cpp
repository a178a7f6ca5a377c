// Where a call on a URL runs: the GTK main thread runs the short reads that its own messages
// bring on a connection of its own, within its turn; everything else, and every read the
// main thread declines, goes to the database threads.
#include <algorithm>
#include <exception>
#include <future>
#include <unordered_set>

#include "shell/main_thread.hpp"
#include "sqlplugin/pool.hpp"

namespace qrv::sql::detail {

bool Pool::submit_for_main(Job job) {
  {
    std::lock_guard lock(mu_);
    if (closing_) return false;
    queue_.push_back({std::move(job), true});
  }
  post_drain();
  return true;
}

void Pool::read_schema_for_main() {
  std::lock_guard own(main_mu_);
  if (main_conn_) sqlite3_exec(main_conn_, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr);
}

void Pool::drain() {
  drain_posted_ = false;
  bool first = true;
  std::lock_guard own(main_mu_);
  main_run_ = MainThreadRun::turn();
  // Every way out of the turn ends its shared read, so no snapshot outlives the turn.
  struct EndSharedRead {
    Pool* pool;
    ~EndSharedRead() {
      if (pool->main_conn_) end_shared_read(pool->main_conn_, pool->main_run_);
    }
  } end_shared{this};
  for (;;) {
    Job job;
    {
      std::lock_guard lock(mu_);
      // Once shut down, the threads finish the queue on their own connections.
      if (closing_ || !main_conn_) return;
      auto it = std::find_if(queue_.begin(), queue_.end(), [](const Queued& q) { return q.main_may_run; });
      if (it == queue_.end()) return;
      if (main_run_.spent()) break;
      job = std::move(it->job);
      queue_.erase(it);
    }
    main_run_.whole_turn = first;
    first = false;
    job(main_conn_, &main_run_);
    if (sqlite3_get_autocommit(main_conn_)) main_run_.shared_read = false;
    else if (!main_run_.shared_read) end_open_transaction(main_conn_);
    if (main_run_.out_of_time) break;
  }
  // Reads are left: a free thread takes them, or else the main thread's next turn, so they
  // never wait behind writes that hold every thread.
  cv_.notify_all();
  post_drain();
}

void Pool::post_drain() {
  if (drain_posted_) return;
  drain_posted_ = true;
  if (!shell::post_to_main([self = shared_from_this()] { self->drain(); })) {
    // The loop has ended: the threads take it all.
    drain_posted_ = false;
    cv_.notify_all();
  }
}

namespace {

// The query texts of reads that alone ran out of the main thread's turn: they go straight to a
// database thread from then on. Main thread only; kept small, as the page sends few kinds.
std::unordered_set<std::string>& long_reads() {
  static auto* seen = new std::unordered_set<std::string>;
  if (seen->size() > 64) seen->clear();
  return *seen;
}

}  // namespace

void run_async(const std::string& db, std::string query, ordered_json values, bool collect_rows,
               std::function<void(Result<Outcome>)> done, bool main_may_run) {
  struct Call {
    std::string db;
    std::string query;
    ordered_json values;
    bool collect_rows;
    std::function<void(Result<Outcome>)> done;
  };
  auto call = std::make_shared<Call>(Call{db, std::move(query), std::move(values), collect_rows, std::move(done)});
  auto job = [call](sqlite3* conn, MainThreadRun* limits) {
    Result<Outcome> r;
    try {
      r = run_statements(conn, call->query, call->values, call->collect_rows, limits);
    } catch (const std::exception& e) {
      r = fail(e.what());
    }
    if (r && r->declined) {
      // A read that used a whole turn by itself is long: a database thread runs it, now and
      // from then on. One cut short only because the turn's time was spent already waits for
      // the next turn like the reads behind it. Any other decline goes to a database thread.
      bool turn_ended = limits && limits->out_of_time && !limits->whole_turn;
      if (limits && limits->out_of_time && limits->whole_turn) long_reads().insert(call->query);
      return run_async(call->db, std::move(call->query), std::move(call->values), call->collect_rows,
                       std::move(call->done), turn_ended);
    }
    call->done(std::move(r));
  };
  main_may_run = main_may_run && collect_rows && !long_reads().count(call->query);
  // Another window's load may replace the pool between the look-up and the submit; the old
  // pool then refuses work, and the new one takes it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto pool = find_pool(db);
    if (!pool) break;
    if (main_may_run ? pool->submit_for_main(job) : pool->submit(job)) return;
  }
  call->done(fail(not_loaded(db)));
}

Result<Outcome> wait_run(const std::string& db, const std::string& query,
                         const ordered_json& values, bool collect_rows) {
  std::promise<Result<Outcome>> promise;
  auto future = promise.get_future();
  run_async(db, query, values, collect_rows,
            [&promise](Result<Outcome> r) { promise.set_value(std::move(r)); });
  return future.get();
}

}  // namespace qrv::sql::detail
