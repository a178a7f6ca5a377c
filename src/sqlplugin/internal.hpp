#pragma once
// What the plugin's parts share: statement running and the migrator, both on one connection
// that the calling thread owns for the call.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "common/result.hpp"
#include "sqlplugin/sql_plugin.hpp"

namespace qrv::sql::detail {

// "error returned from database: (code: N) message" with the extended result code.
std::string database_error(sqlite3* db);

// How long a statement waits for another connection's lock before it fails as busy.
inline constexpr int kBusyTimeoutMs = 5000;

// Opens a connection with foreign keys on, the busy wait and the authorizer that keeps
// statements on the opened database.
Result<sqlite3*> open_connection(const std::string& path, int flags);

struct Outcome {
  uint64_t rows_affected = 0;
  int64_t last_insert_id = 0;
  std::string rows;  // JSON text of the rows' array, when collected
};

// Runs every statement of `sql` in order with the shared values; several statements run in
// one transaction, which none of them may end or split. Rows are collected when `collect_rows`.
Result<Outcome> run_statements(sqlite3* db, std::string_view sql, const ordered_json& values,
                               bool collect_rows);

// Plain statement without values; the database's error text on failure.
VoidResult exec(sqlite3* db, const char* sql);

// Applies the Up migrations that the database does not record yet.
VoidResult run_migrator(sqlite3* db, const std::vector<Migration>& migrations);

}  // namespace qrv::sql::detail
