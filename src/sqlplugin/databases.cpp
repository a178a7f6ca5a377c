// The loaded databases: the migration registry, the URL-to-file rule, the creation of a new
// file, and the blocking bodies of the commands on the pools that pool_owner.cpp keeps.
#include <chrono>
#include <exception>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/args.hpp"
#include "common/strings.hpp"
#include "platform/paths.hpp"
#include "platform/private_files.hpp"
#include "sqlplugin/internal.hpp"
#include "sqlplugin/pool.hpp"
#include "sqlplugin/sql_plugin.hpp"

namespace qrv::sql {
namespace fs = std::filesystem;
using detail::Pool;

namespace {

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

using detail::kEnding;
using detail::not_loaded;

std::function<void()>& load_seam() {
  static auto* seam = new std::function<void()>;
  return *seam;
}

// SQLite keeps a database's rollback journal, write-ahead log and shared memory beside it under
// its name and these endings.
constexpr std::string_view kCompanionEndings[] = {"-journal", "-wal", "-shm"};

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
  // Opened as a database of its own, a companion file would be made (or read) where SQLite
  // later looks for the other database's journal: a journal that is a database is one it
  // tries to roll back from, or throws away.
  for (std::string_view ending : kCompanionEndings)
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

Result<std::vector<fs::path>> database_files(const std::string& url) {
  auto path = database_path(url);
  if (!path) return fail(path.error());
  std::vector<fs::path> files{*path};
  for (std::string_view ending : kCompanionEndings) files.push_back(path->string() + std::string(ending));
  return files;
}

Result<std::string> sql_load(const std::string& url) {
  auto name = file_name_of(url);
  if (!name) return fail(name.error());
  // Nothing is created or opened once the stage that closes the databases has begun.
  if (detail::pools_ending()) return fail(kEnding);
  auto dir = platform::app_config_dir();
  if (!dir) return fail(dir.error());
  if (auto made = platform::make_private_dir(*dir); !made)
    return fail("could not create the configuration folder " + dir->string() + ": " + made.error());
  fs::path path = *dir / *name;

  // Made 0600 before SQLite first opens it: SQLite gives the -wal and -shm it makes beside a
  // database the database's own mode, so they are private too.
  if (auto made = platform::create_private_file(path); !made) return fail(made.error());
  if (auto made = ensure_database_file(path); !made) return fail(made.error());

  auto opened = detail::open_pool(path.string());
  if (!opened) return fail(opened.error());
  detail::PoolLease& lease = *opened;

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
      auto migrated = run_on_pool<bool>(lease.pool(), url, [&migrations](sqlite3* conn) -> Result<bool> {
        auto r = detail::run_migrator(conn, migrations);
        if (!r) return fail(r.error());
        return true;
      });
      if (!migrated) {
        // The list stays registered: the next load runs it again rather than opening a
        // database whose schema is missing or was changed behind our back. The refusal is
        // returned once the connections are closed, so the caller finds the file at rest.
        lease.close();
        // A migration cut short by the exit's stage closing the pool says why.
        if (detail::pools_ending()) return fail(kEnding);
        return fail(migrated.error());
      }
      pending->migrations.reset();
      std::lock_guard lock(registry().mu);
      auto it = registry().by_url.find(url);
      if (it != registry().by_url.end() && it->second == pending) registry().by_url.erase(it);
    }
  }

  if (load_seam()) load_seam()();
  lease.pool().read_schema_for_main();
  // The replaced pool's queued jobs are still answered; this returns once they are, and its
  // threads have ended.
  if (auto kept = lease.keep_as(url); !kept) return fail(kept.error());
  return url;
}

Result<std::pair<uint64_t, int64_t>> sql_execute(const std::string& db, const std::string& query,
                                                 const ordered_json& values) {
  auto r = detail::wait_run(db, query, values, false);
  if (!r) return fail(r.error());
  return std::make_pair(r->rows_affected, r->last_insert_id);
}

Result<json> sql_select(const std::string& db, const std::string& query, const ordered_json& values) {
  auto r = detail::wait_run(db, query, values, true);
  if (!r) return fail(r.error());
  return json::parse(r->rows);
}

Result<bool> sql_close(const std::optional<std::string>& db) {
  if (!db) {
    detail::close_kept_pools();
    return true;
  }
  if (!detail::close_kept_pool(*db)) return fail(not_loaded(*db));
  return true;
}

void set_load_seam_for_tests(std::function<void()> seam) { load_seam() = std::move(seam); }

void reset_process_state_for_tests() {
  detail::close_kept_pools();
  std::lock_guard lock(registry().mu);
  registry().by_url.clear();
}

}  // namespace qrv::sql
