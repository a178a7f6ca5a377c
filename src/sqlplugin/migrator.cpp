// Versioned migrations with their record in `applied_migrations`: each Up migration runs once
// per database in a transaction of its own, and a recorded one is compared by its SHA-384
// digest on every later start.
#include <algorithm>
#include <chrono>
#include <map>

#include <openssl/evp.h>

#include "sqlplugin/internal.hpp"

namespace qrv::sql::detail {
namespace {

// Brings a database's schema up to date from a list of migrations, with run_migrator as the entry.
// It makes sure the record table exists, refuses to go on if a row is marked unsuccessful or a
// recorded version is no longer in the list, then walks the Up entries by version. Recorded
// entries are only compared; the rest go to apply, which looks at the record again under the write
// lock because the earlier reads held none. The connection must have no transaction open, since
// apply begins its own.
constexpr const char* kCreateBookkeeping =
    "CREATE TABLE IF NOT EXISTS applied_migrations (\n"
    "    version BIGINT PRIMARY KEY,\n"
    "    description TEXT NOT NULL,\n"
    "    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
    "    success BOOLEAN NOT NULL,\n"
    "    checksum BLOB NOT NULL,\n"
    "    execution_time BIGINT NOT NULL\n"
    ");";

// Finalizes its statement on every way out of a scope; after a failed prepare the pointer is null,
// which sqlite3_finalize accepts.
struct Stmt {
  sqlite3_stmt* st = nullptr;
  ~Stmt() { sqlite3_finalize(st); }
};

// Returns the 48 raw digest bytes, not hex, so they compare directly with the checksum BLOB. Any
// change to the text counts, even one in whitespace or an SQL comment.
Result<std::string> sha384(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha384(), nullptr) != 1)
    return fail("could not compute the SHA-384 checksum of a migration");
  return std::string(reinterpret_cast<char*>(digest), len);
}

// version -> checksum of every recorded migration.
Result<std::map<int64_t, std::string>> recorded(sqlite3* db) {
  std::map<int64_t, std::string> rows;
  Stmt s;
  if (sqlite3_prepare_v2(db, "SELECT version, checksum FROM applied_migrations ORDER BY version", -1,
                         &s.st, nullptr) != SQLITE_OK)
    return fail(database_error(db));
  int rc;
  while ((rc = sqlite3_step(s.st)) == SQLITE_ROW) {
    // SQLite gives a null pointer for a zero-length blob, hence the empty fallback. The bytes are
    // copied because the pointer is only valid until the next step.
    auto* p = static_cast<const char*>(sqlite3_column_blob(s.st, 1));
    rows[sqlite3_column_int64(s.st, 0)] =
        std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(s.st, 1)));
  }
  // The loop also ends on an error; returning the rows read so far would make recorded migrations
  // look new.
  if (rc != SQLITE_DONE) return fail(database_error(db));
  return rows;
}

// A failed query is the outer error; an empty optional means that no row is marked unsuccessful.
// apply only inserts rows with success TRUE, in the migration's own transaction, so its own
// failures leave nothing for this to find.
Result<std::optional<int64_t>> first_dirty_version(sqlite3* db) {
  Stmt s;
  if (sqlite3_prepare_v2(db,
                         "SELECT version FROM applied_migrations WHERE success = false "
                         "ORDER BY version LIMIT 1",
                         -1, &s.st, nullptr) != SQLITE_OK)
    return fail(database_error(db));
  int rc = sqlite3_step(s.st);
  if (rc == SQLITE_ROW) return std::optional<int64_t>(sqlite3_column_int64(s.st, 0));
  if (rc != SQLITE_DONE) return fail(database_error(db));
  return std::optional<int64_t>();
}

Result<std::optional<std::string>> recorded_checksum(sqlite3* db, int64_t version) {
  Stmt s;
  if (sqlite3_prepare_v2(db, "SELECT checksum FROM applied_migrations WHERE version = ?1", -1,
                         &s.st, nullptr) != SQLITE_OK)
    return fail(database_error(db));
  sqlite3_bind_int64(s.st, 1, version);
  int rc = sqlite3_step(s.st);
  if (rc == SQLITE_ROW) {
    auto* p = static_cast<const char*>(sqlite3_column_blob(s.st, 0));
    return std::optional<std::string>(
        std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(s.st, 0))));
  }
  if (rc != SQLITE_DONE) return fail(database_error(db));
  return std::optional<std::string>();
}

std::string modified(int64_t version) {
  return "migration " + std::to_string(version) + " was previously applied but has been modified";
}

// SQLite ends the transaction itself on some errors, and a ROLLBACK would then fail, hence the
// check. Callers take the error text first, as the ROLLBACK replaces it on the connection.
void rollback(sqlite3* db) {
  if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
}

VoidResult apply(sqlite3* db, const Migration& m, const std::string& checksum) {
  auto started = std::chrono::steady_clock::now();
  // IMMEDIATE takes the write lock now, so no other connection can record this version between the
  // check below and the insert.
  if (auto r = exec(db, "BEGIN IMMEDIATE"); !r) return r;
  // Another process may have applied it between our read and taking the write lock.
  auto again = recorded_checksum(db, m.version);
  if (!again) {
    rollback(db);
    return fail(again.error());
  }
  if (*again) {
    rollback(db);
    if (**again != checksum) return fail(modified(m.version));
    return {};
  }
  if (sqlite3_exec(db, m.sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::string err = database_error(db);
    rollback(db);
    return fail("while executing migration " + std::to_string(m.version) + ": " + err);
  }
  {
    // The row is written in the migration's transaction, so both are kept or neither is. The
    // execution time stays -1 until the commit has been timed.
    Stmt s;
    if (sqlite3_prepare_v2(db,
                           "INSERT INTO applied_migrations "
                           "(version, description, success, checksum, execution_time) "
                           "VALUES (?1, ?2, TRUE, ?3, -1)",
                           -1, &s.st, nullptr) != SQLITE_OK) {
      std::string err = database_error(db);
      rollback(db);
      return fail(err);
    }
    sqlite3_bind_int64(s.st, 1, m.version);
    sqlite3_bind_text64(s.st, 2, m.description.data(), m.description.size(), SQLITE_TRANSIENT,
                        SQLITE_UTF8);
    sqlite3_bind_blob64(s.st, 3, checksum.data(), checksum.size(), SQLITE_TRANSIENT);
    if (sqlite3_step(s.st) != SQLITE_DONE) {
      std::string err = database_error(db);
      rollback(db);
      return fail(err);
    }
  }
  // A failed COMMIT, for instance on a busy database, can leave the transaction open, so it is
  // rolled back here.
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::string err = database_error(db);
    rollback(db);
    return fail(err);
  }
  auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::steady_clock::now() - started)
                  .count();
  // The time includes the commit, so it needs an update of its own afterwards, in nanoseconds: 2
  // ms is stored as 2000000. If this fails, the migration stays applied and recorded, and the next
  // run skips it.
  Stmt s;
  if (sqlite3_prepare_v2(db, "UPDATE applied_migrations SET execution_time = ?1 WHERE version = ?2",
                         -1, &s.st, nullptr) != SQLITE_OK)
    return fail(database_error(db));
  sqlite3_bind_int64(s.st, 1, static_cast<sqlite3_int64>(took));
  sqlite3_bind_int64(s.st, 2, m.version);
  if (sqlite3_step(s.st) != SQLITE_DONE) return fail(database_error(db));
  return {};
}

}  // namespace

VoidResult run_migrator(sqlite3* db, const std::vector<Migration>& migrations) {
  if (auto r = exec(db, kCreateBookkeeping); !r) return r;

  auto dirty = first_dirty_version(db);
  if (!dirty) return fail(dirty.error());
  if (*dirty)
    return fail("migration " + std::to_string(**dirty) +
                " is partially applied; repair the database by hand and remove its row from "
                "`applied_migrations`");

  auto rows = recorded(db);
  if (!rows) return fail(rows.error());
  for (const auto& [version, checksum] : *rows) {
    // An entry of any kind with that version counts as declared, not just an Up one.
    bool declared = std::any_of(migrations.begin(), migrations.end(),
                                [&](const Migration& m) { return m.version == version; });
    if (!declared)
      return fail("migration " + std::to_string(version) +
                  " was previously applied but is missing in the resolved migrations");
  }

  std::vector<const Migration*> ups;
  for (const auto& m : migrations)
    if (m.kind == MigrationKind::Up) ups.push_back(&m);
  // A list of 3, 1, 2 runs as 1, 2, 3; entries with equal versions keep their list order.
  std::stable_sort(ups.begin(), ups.end(),
                   [](const Migration* a, const Migration* b) { return a->version < b->version; });

  for (const Migration* m : ups) {
    auto checksum = sha384(m->sql);
    if (!checksum) return fail(checksum.error());
    // The map was read before the loop, so a second entry with the same new version also reaches
    // apply, which finds the first one's row and accepts only an equal checksum. Gaps are filled
    // too: with 1 and 3 recorded, a new 2 still runs.
    auto it = rows->find(m->version);
    if (it != rows->end()) {
      if (it->second != *checksum) return fail(modified(m->version));
      continue;
    }
    // The first failure ends the run; migrations committed before it stay, and the next run
    // continues after them.
    if (auto r = apply(db, *m, *checksum); !r) return r;
  }
  return {};
}

}  // namespace qrv::sql::detail
