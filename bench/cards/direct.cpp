// The statements that the card layer sent from the page in run.mjs, replayed here through the
// SQLite C API on the same file, on a connection set up as the program sets up its own
// (foreign keys on, 5 s busy wait).
//
// usage: qrv_cards_direct FILE REPS PLAN_JSON
//   PLAN_JSON: {"operation": [{"query": "...", "values": [...]}, ...], ...}; each repetition of
//   an operation prepares, binds and steps its statements in order and reads every column of
//   every row. Prints one JSON line: {"operation": [ms, ...], ...}.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "../common/sqlite_rows.hpp"

namespace {

using json = nlohmann::json;

// Keeps the column reads from being optimised away.
volatile size_t g_sink = 0;

[[noreturn]] void die(sqlite3* db, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), db ? sqlite3_errmsg(db) : "no connection");
  std::exit(1);
}

void bind(sqlite3* db, sqlite3_stmt* st, const json& values) {
  for (size_t i = 0; i < values.size(); ++i) {
    int p = static_cast<int>(i + 1);
    const json& v = values[i];
    int rc = SQLITE_OK;
    if (v.is_null()) rc = sqlite3_bind_null(st, p);
    else if (v.is_number_integer()) rc = sqlite3_bind_int64(st, p, v.get<int64_t>());
    else if (v.is_number()) rc = sqlite3_bind_double(st, p, v.get<double>());
    else if (v.is_string()) rc = sqlite3_bind_text(st, p, v.get_ref<const std::string&>().c_str(), -1, SQLITE_TRANSIENT);
    else rc = sqlite3_bind_text(st, p, v.dump().c_str(), -1, SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) die(db, "bind");
  }
}

size_t run_statement(sqlite3* db, const json& statement) {
  const std::string& sql = statement.at("query").get_ref<const std::string&>();
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) die(db, "prepare " + sql);
  bind(db, st, statement.at("values"));
  size_t rows = 0, sink = 0;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    sink += qrv::bench::read_row(st);
    ++rows;
  }
  if (rc != SQLITE_DONE) die(db, "step " + sql);
  sqlite3_finalize(st);
  g_sink = g_sink + sink;
  return rows;
}

double run_operation(sqlite3* db, const json& statements) {
  auto t0 = std::chrono::steady_clock::now();
  for (const auto& s : statements) run_statement(db, s);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s FILE REPS PLAN_JSON\n", argv[0]);
    return 2;
  }
  int reps = std::atoi(argv[2]);
  std::ifstream in(argv[3]);
  std::stringstream text;
  text << in.rdbuf();
  json plan = json::parse(text.str());

  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) die(db, "open");
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  if (sqlite3_exec(db, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr) != SQLITE_OK) die(db, "pragma");

  json out = json::object();
  for (const auto& [name, statements] : plan.items()) {
    run_operation(db, statements);  // warm-up, as the page side has one
    std::vector<double> ms;
    for (int r = 0; r < reps; ++r) ms.push_back(run_operation(db, statements));
    out[name] = ms;
  }
  sqlite3_close_v2(db);
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
