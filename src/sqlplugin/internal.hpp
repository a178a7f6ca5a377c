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

// Opens a connection with foreign keys on and the 5 s busy wait.
Result<sqlite3*> open_connection(const std::string& path, int flags);

struct Outcome {
  uint64_t rows_affected = 0;
  int64_t last_insert_id = 0;
  json rows = json::array();
};

// Runs every statement of `sql` in order with the shared values; several statements run in
// one transaction. Rows are collected when `collect_rows`.
Result<Outcome> run_statements(sqlite3* db, std::string_view sql, const json& values,
                               bool collect_rows);

// Plain statement without values; the database's error text on failure.
VoidResult exec(sqlite3* db, const char* sql);

// Applies the Up migrations that the database does not record yet.
VoidResult run_migrator(sqlite3* db, const std::vector<Migration>& migrations);

}  // namespace qrv::sql::detail
