// The SQL plugin: the migration registry, one connection pool per loaded URL with threads of
// its own, and the page commands on top of them.
#include "sqlplugin/sql_plugin.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <malloc.h>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "common/args.hpp"
#include "common/strings.hpp"
#include "platform/paths.hpp"
#include "platform/runtime.hpp"
#include "shell/main_thread.hpp"
#include "sqlplugin/internal.hpp"

namespace qrv::sql {
namespace fs = std::filesystem;
namespace {

// Enough for both windows' handles to read while one of them writes.
constexpr size_t kPoolSize = 4;

// A reply this large (a select of many rows, or of a big blob) leaves tens of megabytes of
// freed heap behind; the process hands it back to the system instead of keeping it for good.
constexpr size_t kTrimAfterBytes = 8u << 20;

void give_memory_back() { malloc_trim(0); }

// Leaves a connection with no transaction open. The connections are shared by every caller of
// the URL: a transaction left open by one call would swallow the next caller's writes and hold
// the write lock for good.
void end_open_transaction(sqlite3* conn) {
  if (sqlite3_get_autocommit(conn)) return;
  sqlite3_exec(conn, "ROLLBACK", nullptr, nullptr, nullptr);
  std::fprintf(stderr, "[sql] rolled back a transaction that a statement left open\n");
}

// A fixed set of connections, each owned by a thread of its own that takes jobs from one
// queue. The threads keep the pool alive; once it is shut down they finish the queued jobs,
// close their connections and end.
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
  using Job = std::function<void(sqlite3*, detail::MainThreadRun* limits)>;

  static Result<std::shared_ptr<Pool>> open(const std::string& path) {
    std::vector<sqlite3*> conns;
    for (size_t i = 0; i < kPoolSize + 1; ++i) {
      auto c = detail::open_connection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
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
    sqlite3_progress_handler(pool->main_conn_, 4000, detail::main_thread_progress, &pool->main_run_);
    pool->live_ = conns.size();
    pool->running_ = conns.size();
    for (sqlite3* c : conns) std::thread([pool, c] { pool->work(c); }).detach();
    return pool;
  }

  // False once the pool is shut down; the job is then not run.
  bool submit(Job job) {
    {
      std::lock_guard lock(mu_);
      if (closing_) return false;
      queue_.push_back({std::move(job), false});
    }
    cv_.notify_one();
    return true;
  }

  // Main thread, inside its loop. Like submit, for a read that the main thread may run itself
  // once the current message has been handed on.
  bool submit_for_main(Job job) {
    {
      std::lock_guard lock(mu_);
      if (closing_) return false;
      queue_.push_back({std::move(job), true});
    }
    post_drain();
    return true;
  }

  // The opening thread, before the pool is in use: the main thread's connection reads the
  // schema now, so that its first read of the page's is not the one that pays for it.
  void read_schema_for_main() {
    sqlite3_exec(main_conn_, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr);
  }

  void shutdown() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
  }

  void wait_closed() {
    std::unique_lock lock(mu_);
    closed_cv_.wait(lock, [this] { return live_ == 0; });
  }

 private:
  struct Queued {
    Job job;
    bool main_may_run;
  };

  Pool() = default;

  void work(sqlite3* conn) {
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
    // The last thread out closes the main thread's connection too, so the last close of all
    // folds the write-ahead log back into the file before wait_closed returns.
    if (running_.fetch_sub(1) == 1) {
      std::lock_guard own(main_mu_);
      sqlite3_close_v2(main_conn_);
      main_conn_ = nullptr;
    }
    std::lock_guard lock(mu_);
    if (--live_ == 0) closed_cv_.notify_all();
  }

  // Main thread: runs the queued reads it may run until none is left or the turn's time is
  // spent; what is left goes to a free database thread or the next turn.
  void drain() {
    drain_posted_ = false;
    bool first = true;
    std::lock_guard own(main_mu_);
    main_run_ = detail::MainThreadRun::turn();
    // Every way out of the turn ends its shared read, so no snapshot outlives the turn.
    struct EndSharedRead {
      Pool* pool;
      ~EndSharedRead() {
        if (pool->main_conn_) detail::end_shared_read(pool->main_conn_, pool->main_run_);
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

  void post_drain() {
    if (drain_posted_) return;
    drain_posted_ = true;
    if (!shell::post_to_main([self = shared_from_this()] { self->drain(); })) {
      // The loop has ended: the threads take it all.
      drain_posted_ = false;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable closed_cv_;
  std::deque<Queued> queue_;
  bool closing_ = false;
  size_t live_ = 0;

  // The main thread's connection: used by drain() and closed by the last thread out, each
  // holding main_mu_ (taken before mu_, never after).
  std::mutex main_mu_;
  sqlite3* main_conn_ = nullptr;
  detail::MainThreadRun main_run_;
  std::atomic<size_t> running_{0};
  // Main thread only.
  bool drain_posted_ = false;
};

struct Databases {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Pool>> pools;
};

Databases& databases() {
  static auto* d = new Databases;  // leaked: pool threads may outlive static destruction
  return *d;
}

// A URL's waiting migrations. `run` is held by the load that migrates until it is done, so a
// load that arrives meanwhile waits and then finds nothing left to run.
struct Pending {
  std::mutex run;
  std::optional<std::vector<Migration>> migrations;
};

struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Pending>> by_url;
};

Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

std::shared_ptr<Pool> find_pool(const std::string& db) {
  std::lock_guard lock(databases().mu);
  auto it = databases().pools.find(db);
  return it == databases().pools.end() ? nullptr : it->second;
}

std::string not_loaded(const std::string& db) { return "database " + clip_text(db) + " not loaded"; }

void close_all_and_wait() {
  std::map<std::string, std::shared_ptr<Pool>> pools;
  {
    std::lock_guard lock(databases().mu);
    pools.swap(databases().pools);
  }
  for (auto& [url, pool] : pools) pool->shutdown();
  for (auto& [url, pool] : pools) pool->wait_closed();
}

void register_exit_hook_once() {
  static std::once_flag once;
  // Closing the last connection folds the write-ahead log back into the file.
  std::call_once(once, [] { platform::add_exit_hook("sql", close_all_and_wait); });
}

Result<std::string> file_name_of(const std::string& url) {
  auto colon = url.find(':');
  if (colon == std::string::npos || url.compare(0, colon, "sqlite") != 0)
    return fail("invalid connection url: " + clip_text(url));
  std::string name = url.substr(colon + 1);
  // The page names a file; where it lies is ours to say. A separator, "." or ".." would let a
  // URL reach (and create) files anywhere the user can write; a NUL would cut the name short.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return fail("invalid connection url: " + clip_text(url) +
                " (the part after \"sqlite:\" must be a file name inside the configuration "
                "folder, without a path)");
  // SQLite keeps a database's rollback journal, write-ahead log and shared memory beside it
  // under its name and these endings. Opened as a database of its own, such a file would be
  // made (or read) where SQLite later looks for the other database's journal: a journal that
  // is a database is one it tries to roll back from, or throws away.
  for (std::string_view ending : {"-journal", "-wal", "-shm"})
    if (name.size() > ending.size() && name.ends_with(ending))
      return fail("invalid connection url: " + clip_text(url) + " (a name ending in \"" +
                  std::string(ending) + "\" is that of a database's companion file)");
  return name;
}

// The journal mode is stored in the file, so only a file made here gets write-ahead logging; a
// file that exists but holds no page yet is one whose creation was cut short (the process was
// killed between creating it and setting the mode), and it is finished now. `busy` tells a
// failure that another process's creation caused.
VoidResult finish_creation(const fs::path& path, bool* busy) {
  *busy = false;
  auto conn = detail::open_connection(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!conn) return fail(conn.error());
  VoidResult r;
  sqlite3_stmt* st = nullptr;
  // Reading the page count also rolls back a hot journal left by a cut-short write.
  if (sqlite3_prepare_v2(*conn, "PRAGMA page_count", -1, &st, nullptr) != SQLITE_OK ||
      sqlite3_step(st) != SQLITE_ROW) {
    r = fail(detail::database_error(*conn));
  } else if (sqlite3_column_int64(st, 0) == 0) {
    sqlite3_finalize(st);
    st = nullptr;
    r = detail::exec(*conn, "PRAGMA journal_mode = WAL");
  }
  if (!r) *busy = (sqlite3_errcode(*conn) & 0xff) == SQLITE_BUSY;
  sqlite3_finalize(st);
  sqlite3_close_v2(*conn);
  return r;
}

// Two loads setting the mode at once do not wait for each other: the one holding a read lock
// while the other waits to commit gets SQLITE_BUSY at once (SQLite skips the busy wait where
// it would deadlock), and that window's load failed whenever both windows' first loads met.
// Loads in this process take turns; a creation in another process is waited out, and the next
// look finds its finished file.
VoidResult ensure_database_file(const fs::path& path) {
  static std::mutex creating;
  std::lock_guard lock(creating);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(detail::kBusyTimeoutMs);
  for (;;) {
    // An existing file is looked at too: its pages may be only those of a write that a hot
    // journal undoes, and then it is as new as a missing one.
    bool busy = false;
    if (auto r = finish_creation(path, &busy); r || !busy) return r;
    if (std::chrono::steady_clock::now() >= deadline)
      return fail("error returned from database: (code: 5) database is locked");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

template <class T>
Result<T> run_on_pool(Pool& pool, const std::string& db,
                      std::function<Result<T>(sqlite3*)> body) {
  auto promise = std::make_shared<std::promise<Result<T>>>();
  auto future = promise->get_future();
  bool queued = pool.submit([promise, body = std::move(body)](sqlite3* conn, detail::MainThreadRun*) {
    Result<T> r;
    try {
      r = body(conn);
    } catch (const std::exception& e) {
      r = fail(e.what());
    }
    promise->set_value(std::move(r));
  });
  if (!queued) return fail(not_loaded(db));
  return future.get();
}

// The query texts of reads that alone ran out of the main thread's turn: they go straight to a
// database thread from then on. Main thread only; kept small, as the page sends few kinds.
std::unordered_set<std::string>& long_reads() {
  static auto* seen = new std::unordered_set<std::string>;
  if (seen->size() > 64) seen->clear();
  return *seen;
}

// Queues the statements on the URL's pool; `done` is called exactly once, on a pool thread,
// on the main thread, or at once when the URL is not loaded. With `main_may_run` (a select
// handed on by the main thread inside its loop) the main thread may run it itself.
void run_async(const std::string& db, std::string query, ordered_json values, bool collect_rows,
               std::function<void(Result<detail::Outcome>)> done, bool main_may_run = false) {
  struct Call {
    std::string db;
    std::string query;
    ordered_json values;
    bool collect_rows;
    std::function<void(Result<detail::Outcome>)> done;
  };
  auto call = std::make_shared<Call>(Call{db, std::move(query), std::move(values), collect_rows, std::move(done)});
  auto job = [call](sqlite3* conn, detail::MainThreadRun* limits) {
    Result<detail::Outcome> r;
    try {
      r = detail::run_statements(conn, call->query, call->values, call->collect_rows, limits);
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

Result<detail::Outcome> wait_run(const std::string& db, const std::string& query,
                                 const ordered_json& values, bool collect_rows) {
  std::promise<Result<detail::Outcome>> promise;
  auto future = promise.get_future();
  run_async(db, query, values, collect_rows,
            [&promise](Result<detail::Outcome> r) { promise.set_value(std::move(r)); });
  return future.get();
}

// --- argument reading ------------------------------------------------------------------------

// The bound values, read straight from the page's arguments, in the page's own JSON type: an
// object stored as text keeps its key order. The arguments are never copied whole.
Result<ordered_json> values_arg(const ArgReader& a) {
  auto list = a.opt_list("values");
  if (!list) return fail(list.error());
  ordered_json values = ordered_json::array();
  if (*list)
    for (const auto& v : **list) values.push_back(v);
  return values;
}

// --- handlers (GTK main thread: read the arguments, hand the work on) ----------------------

void handle_load(shell::Invocation inv) {
  auto url = ArgReader(inv.args, "load").text("db");
  if (!url) return inv.reply(fail(url.error()));
  platform::spawn_blocking([url = *url, reply = std::move(inv.reply)] {
    reply(platform::run_guarded([&]() -> Result<json> {
      auto loaded = sql_load(url);
      return loaded ? Result<json>(json(*loaded)) : fail(loaded.error());
    }));
  });
}

void handle_statements(shell::Invocation inv, const char* command, bool collect_rows) {
  ArgReader a(inv.args, command);
  auto db = a.text("db");
  if (!db) return inv.reply(fail(db.error()));
  auto query = a.text("query");
  if (!query) return inv.reply(fail(query.error()));
  auto values = values_arg(a);
  if (!values) return inv.reply(fail(values.error()));
  run_async(*db, std::move(*query), std::move(*values), collect_rows,
            [reply = std::move(inv.reply), reply_text = std::move(inv.reply_json_text),
             collect_rows](Result<detail::Outcome> r) {
              if (!r) return reply(fail(r.error()));
              if (!collect_rows) return reply(shell::json::array({r->rows_affected, r->last_insert_id}));
              size_t size = r->rows.size();
              // The rows go out as the text they were written in; a caller without that path
              // gets them as a value.
              if (reply_text) reply_text(std::move(r->rows));
              else reply(shell::json::parse(r->rows));
              if (size >= kTrimAfterBytes) give_memory_back();
            },
            shell::in_main_loop());
}

void handle_close(shell::Invocation inv) {
  // Arguments that are not an object are refused, not taken as "close every database".
  auto db = ArgReader(inv.args, "close").opt_text("db");
  if (!db) return inv.reply(fail(db.error()));
  // Closing waits for the queued statements, which must not happen on the main thread.
  platform::spawn_blocking([db = *db, reply = std::move(inv.reply)] {
    reply(platform::run_guarded([&]() -> Result<json> {
      auto r = sql_close(db);
      return r ? Result<json>(json(*r)) : fail(r.error());
    }));
  });
}

}  // namespace

std::vector<Migration> card_database_migrations() {
  return {Migration{1, "initial_schema", std::string(kInitialSchemaSql), MigrationKind::Up}};
}

void declare_migrations(std::string url, std::vector<Migration> migrations) {
  auto pending = std::make_shared<Pending>();
  pending->migrations = std::move(migrations);
  std::lock_guard lock(registry().mu);
  registry().by_url[std::move(url)] = std::move(pending);
}

Result<fs::path> database_path(const std::string& url) {
  auto name = file_name_of(url);
  if (!name) return fail(name.error());
  auto dir = platform::app_config_dir();
  if (!dir) return fail(dir.error());
  return *dir / *name;
}

Result<std::string> sql_load(const std::string& url) {
  auto name = file_name_of(url);
  if (!name) return fail(name.error());
  auto dir = platform::app_config_dir();
  if (!dir) return fail(dir.error());
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return fail("could not create the configuration folder " + dir->string() + ": " +
                      os_error_text(ec.value()));
  fs::path path = *dir / *name;

  if (auto made = ensure_database_file(path); !made) return fail(made.error());

  auto opened = Pool::open(path.string());
  if (!opened) return fail(opened.error());
  std::shared_ptr<Pool> pool = *opened;
  register_exit_hook_once();

  std::shared_ptr<Pending> pending;
  {
    std::lock_guard lock(registry().mu);
    auto it = registry().by_url.find(url);
    if (it != registry().by_url.end()) pending = it->second;
  }
  if (pending) {
    std::lock_guard run(pending->run);
    if (pending->migrations) {
      auto migrations = *pending->migrations;
      auto migrated = run_on_pool<bool>(*pool, url, [&migrations](sqlite3* conn) -> Result<bool> {
        auto r = detail::run_migrator(conn, migrations);
        if (!r) return fail(r.error());
        return true;
      });
      if (!migrated) {
        // The list stays registered: the next load runs it again rather than opening a
        // database whose schema is missing or was changed behind our back. The refusal is
        // returned once the connections are closed, so the caller finds the file at rest.
        pool->shutdown();
        pool->wait_closed();
        return fail(migrated.error());
      }
      pending->migrations.reset();
      std::lock_guard lock(registry().mu);
      auto it = registry().by_url.find(url);
      if (it != registry().by_url.end() && it->second == pending) registry().by_url.erase(it);
    }
  }

  pool->read_schema_for_main();
  std::shared_ptr<Pool> replaced;
  {
    std::lock_guard lock(databases().mu);
    auto& slot = databases().pools[url];
    replaced = std::move(slot);
    slot = pool;
  }
  if (replaced) replaced->shutdown();
  return url;
}

Result<std::pair<uint64_t, int64_t>> sql_execute(const std::string& db, const std::string& query,
                                                 const ordered_json& values) {
  auto r = wait_run(db, query, values, false);
  if (!r) return fail(r.error());
  return std::make_pair(r->rows_affected, r->last_insert_id);
}

Result<json> sql_select(const std::string& db, const std::string& query, const ordered_json& values) {
  auto r = wait_run(db, query, values, true);
  if (!r) return fail(r.error());
  return json::parse(r->rows);
}

Result<bool> sql_close(const std::optional<std::string>& db) {
  if (!db) {
    close_all_and_wait();
    return true;
  }
  std::shared_ptr<Pool> pool;
  {
    std::lock_guard lock(databases().mu);
    auto it = databases().pools.find(*db);
    if (it == databases().pools.end()) return fail(not_loaded(*db));
    pool = std::move(it->second);
    databases().pools.erase(it);
  }
  pool->shutdown();
  pool->wait_closed();
  return true;
}

shell::Plugin make_sql_plugin() {
  shell::Plugin p;
  p.area = "sql";
  p.commands = {
      {"load", handle_load},
      {"execute", [](shell::Invocation inv) { handle_statements(std::move(inv), "execute", false); }},
      {"select", [](shell::Invocation inv) { handle_statements(std::move(inv), "select", true); }},
      {"close", handle_close},
  };
  return p;
}

void reset_process_state_for_tests() {
  close_all_and_wait();
  std::lock_guard lock(registry().mu);
  registry().by_url.clear();
}

}  // namespace qrv::sql
