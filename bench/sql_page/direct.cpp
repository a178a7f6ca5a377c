// The statements that run.mjs sends from a page, run here through the SQLite C API on the same
// file, on a connection set up as the program sets up its own (foreign keys on, 5 s busy wait).
// Prints one JSON line: {"select_ms":[...],"insert_ms":[...]}, one entry per repetition.
//
// usage: qrv_sql_page_direct FILE REPS SELECT_SQL SELECT_VALUE INSERT_SQL CARD_ID LOG_JSON EXPECTED_ROWS
//   the select binds SELECT_VALUE to $1; each of the 1,000 inserts binds "direct-<i>", CARD_ID
//   and LOG_JSON to $1, $2, $3 in a transaction of its own; inserted rows are removed between
//   repetitions, outside the timed part.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "../common/sqlite_rows.hpp"

namespace {

constexpr int kInserts = 1000;

// Keeps the column reads from being optimised away.
volatile size_t g_sink = 0;

[[noreturn]] void die(sqlite3* db, const char* what) {
  std::fprintf(stderr, "%s: %s\n", what, db ? sqlite3_errmsg(db) : "no connection");
  std::exit(1);
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The per-call work of a select: prepare, bind, read every column of every row with its name.
int run_select(sqlite3* db, const char* sql, const char* value) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) die(db, "prepare select");
  sqlite3_bind_text(st, 1, value, -1, SQLITE_TRANSIENT);
  int rows = 0;
  size_t sink = 0;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    sink += qrv::bench::read_row(st);
    ++rows;
  }
  if (rc != SQLITE_DONE) die(db, "step select");
  sqlite3_finalize(st);
  g_sink = g_sink + sink;
  return rows;
}

void run_inserts(sqlite3* db, const char* sql, const char* card_id, const char* log_json) {
  for (int i = 0; i < kInserts; ++i) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) die(db, "prepare insert");
    std::string id = "direct-" + std::to_string(i);
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, card_id, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, log_json, -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) != SQLITE_DONE) die(db, "step insert");
    sqlite3_finalize(st);
  }
}

void print_list(const char* key, const std::vector<double>& v, bool last) {
  std::printf("\"%s\":[", key);
  for (size_t i = 0; i < v.size(); ++i) std::printf("%s%.4f", i ? "," : "", v[i]);
  std::printf("]%s", last ? "" : ",");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 9) {
    std::fprintf(stderr,
                 "usage: %s FILE REPS SELECT_SQL SELECT_VALUE INSERT_SQL CARD_ID LOG_JSON EXPECTED_ROWS\n",
                 argv[0]);
    return 2;
  }
  const char* file = argv[1];
  int reps = std::atoi(argv[2]);
  const char *select_sql = argv[3], *select_value = argv[4], *insert_sql = argv[5];
  const char *card_id = argv[6], *log_json = argv[7];
  int expected_rows = std::atoi(argv[8]);

  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file, &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) die(db, "open");
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  if (sqlite3_exec(db, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr) != SQLITE_OK) die(db, "pragma");

  std::vector<double> select_ms, insert_ms;
  // Warm the page cache and the schema the same way the page side does before timing.
  if (run_select(db, select_sql, select_value) != expected_rows) {
    std::fprintf(stderr, "select did not return %d rows\n", expected_rows);
    return 1;
  }
  for (int r = 0; r < reps; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    run_select(db, select_sql, select_value);
    select_ms.push_back(ms_since(t0));
  }
  for (int r = 0; r < reps; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    run_inserts(db, insert_sql, card_id, log_json);
    insert_ms.push_back(ms_since(t0));
    if (sqlite3_exec(db, "DELETE FROM review_log WHERE id LIKE 'direct-%'", nullptr, nullptr, nullptr) != SQLITE_OK)
      die(db, "clean up");
  }
  sqlite3_close_v2(db);

  std::printf("{");
  print_list("select_ms", select_ms, false);
  print_list("insert_ms", insert_ms, true);
  std::printf("}\n");
  return 0;
}
