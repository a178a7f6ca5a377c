// The SQL plugin's select of 1,000 rows and 1,000 single-row inserts beside the same statements
// through the SQLite C API on the same file, with the ratio of the two printed at the end.
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <future>
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include "shell/reply_buffers.hpp"
#include "sqlplugin/sql_plugin.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const std::string kUrl(qrv::sql::kCardDatabaseUrl);
constexpr int kRows = 1000;
// Set by seed() before any benchmark runs; open_direct() and the clean-up in main() both depend on
// it.
fs::path g_file;

const char* kSelect = "SELECT * FROM cards WHERE deck_id = $1 ORDER BY created_at DESC";
const char* kInsert = "INSERT INTO review_log (id, card_id, log_json) VALUES ($1, $2, $3)";
const char* kLog = R"({"rating":3,"state":2,"due":"2025-01-01T00:00:00.000Z","stability":4.5})";

// Opens without SQLITE_OPEN_CREATE, so seed() must already have made the file. The plugin works on
// the same file, hence the 5 s busy wait for its locks. The caller closes the handle.
sqlite3* open_direct() {
  sqlite3* db = nullptr;
  sqlite3_open_v2(g_file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
  return db;
}

// Both insert benchmarks use the ids log-0 to log-999 again in each iteration, so the table is
// emptied in between. This goes through the plugin even for the direct benchmark, which is fine
// because both sides share one file.
void clear_logs() {
  auto r = qrv::sql::sql_execute(kUrl, "DELETE FROM review_log", json::array());
  if (!r) std::cerr << r.error() << "\n";
}

// As a page calls it: the plugin's select command, answered with the rows' JSON text (what the
// bridge hands on to the page), the hop to the database thread and back included.
void BM_PluginSelect1000(benchmark::State& state) {
  auto plugin = qrv::sql::make_sql_plugin();
  qrv::shell::PluginHandler select;
  for (auto& [name, handler] : plugin.commands)
    if (name == "select") select = handler;
  for (auto _ : state) {
    // A promise can be fulfilled once, so each iteration makes its own. Both callbacks hold a
    // reference to this local, so the iteration has to wait for the answer before it ends.
    std::promise<std::string> text;
    qrv::shell::Invocation inv;
    inv.command = "plugin:sql|select";
    inv.args = {{"db", kUrl}, {"query", kSelect}, {"values", {"deck"}}};
    // The rows are expected through reply_json_text. A plain success arrives here as an empty
    // string, which the size test below then reports as a failure, as it does a short error text.
    inv.reply = [&text](qrv::Result<qrv::shell::json> r) { text.set_value(r ? "" : r.error()); };
    inv.reply_json_text = [&text](std::string t) { text.set_value(std::move(t)); };
    auto got = text.get_future();
    select(std::move(inv));
    std::string t = got.get();
    if (t.size() < 1000) state.SkipWithError(t.c_str());
    benchmark::DoNotOptimize(t);
    // As the bridge does once WebKit has copied the text.
    qrv::shell::give_back_reply_buffer(std::move(t));
  }
}

void BM_DirectSelect1000(benchmark::State& state) {
  sqlite3* db = open_direct();
  for (auto _ : state) {
    // The same work the plugin does per call: prepare, bind, read every column, finalize.
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, kSelect, -1, &st, nullptr);
    // SQLite treats $1 as a named parameter, so its index is looked up by name. The inserts below
    // can bind by number because $1, $2 and $3 first appear in that order.
    sqlite3_bind_text(st, sqlite3_bind_parameter_index(st, "$1"), "deck", -1, SQLITE_TRANSIENT);
    int rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      int n = sqlite3_column_count(st);
      for (int i = 0; i < n; ++i) {
        benchmark::DoNotOptimize(sqlite3_column_name(st, i));
        if (sqlite3_column_type(st, i) == SQLITE_TEXT) benchmark::DoNotOptimize(sqlite3_column_text(st, i));
        else benchmark::DoNotOptimize(sqlite3_column_int64(st, i));
      }
      ++rows;
    }
    sqlite3_finalize(st);
    if (rows != kRows) state.SkipWithError("select failed");
  }
  sqlite3_close_v2(db);
}

void BM_PluginInsert1000(benchmark::State& state) {
  for (auto _ : state) {
    for (int i = 0; i < kRows; ++i) {
      auto r = qrv::sql::sql_execute(kUrl, kInsert, json::array({"log-" + std::to_string(i), "card-0", kLog}));
      if (!r) state.SkipWithError(r.error().c_str());
    }
    state.PauseTiming();
    clear_logs();
    state.ResumeTiming();
  }
}

// With no BEGIN around the loop, each insert commits by itself. The statement is prepared anew for
// each row, so its cost counts every time, as in a series of separate calls.
void BM_DirectInsert1000(benchmark::State& state) {
  sqlite3* db = open_direct();
  for (auto _ : state) {
    for (int i = 0; i < kRows; ++i) {
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db, kInsert, -1, &st, nullptr);
      std::string id = "log-" + std::to_string(i);
      sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, "card-0", -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 3, kLog, -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db));
      sqlite3_finalize(st);
    }
    // The delete stays out of the measured time. By now the inserts are committed and their
    // statements finalized, so this connection holds no lock that the plugin's delete would have
    // to wait for.
    state.PauseTiming();
    clear_logs();
    state.ResumeTiming();
  }
  sqlite3_close_v2(db);
}

// Wall-clock time is needed because CPU time of the benchmark thread would miss work done on the
// database thread. UseRealTime and Iterations also add suffixes to the reported names, and the
// lookups in main() must match them.
BENCHMARK(BM_PluginSelect1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DirectSelect1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PluginInsert1000)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_DirectInsert1000)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// Keeps each run's time per iteration so the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ms;
  // The adjusted time is per iteration in the benchmark's own unit, milliseconds here: 50 ms over
  // 10 iterations is stored as 5. A later run of the same name replaces the earlier value.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.iterations > 0) ms[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

// The order matters: XDG_CONFIG_HOME has to point at the temporary directory before the plugin
// opens its database, and the migrations are declared before the load. g_file must name the file
// the plugin opens, or the two sides would not share data.
bool seed() {
  std::string tmpl = (fs::temp_directory_path() / "qrv-sql-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return false;
  setenv("XDG_CONFIG_HOME", tmpl.c_str(), 1);
  g_file = fs::path(tmpl) / "com.quorvilanth.app" / "quorvilanth.db";
  qrv::sql::declare_migrations(kUrl, qrv::sql::card_database_migrations());
  if (auto r = qrv::sql::sql_load(kUrl); !r) {
    std::cerr << r.error() << "\n";
    return false;
  }
  // The deck comes first because the cards refer to it. The number of cards is kRows, which the
  // direct select checks its row count against.
  std::string many = "INSERT INTO decks (id, name) VALUES ('deck', 'Bench');";
  for (int i = 0; i < kRows; ++i)
    many += "INSERT INTO cards (id, deck_id, sent_kanji, sent_eng, vocab_kanji, vocab_def, card_json) "
            "VALUES ('card-" + std::to_string(i) +
            "', 'deck', '猫が好きです。', 'I like cats.', '猫', 'cat', '{\"due\":\"2025-01-01T00:00:00.000Z\"}');";
  auto r = qrv::sql::sql_execute(kUrl, many, json::array());
  if (!r) std::cerr << r.error() << "\n";
  return bool(r);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!seed()) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* plugin, const char* direct, const char* what) {
    auto p = reporter.ms.find(plugin), d = reporter.ms.find(direct);
    // A benchmark left out by a command-line filter has no entry, so its ratio is skipped. The
    // last test avoids dividing by zero.
    if (p == reporter.ms.end() || d == reporter.ms.end() || d->second <= 0) return;
    std::cout << what << ": plugin " << p->second << " ms, SQLite C API " << d->second
              << " ms, ratio " << p->second / d->second << "\n";
  };
  ratio("BM_PluginSelect1000/real_time", "BM_DirectSelect1000/real_time", "select of 1,000 rows");
  ratio("BM_PluginInsert1000/iterations:5/real_time", "BM_DirectInsert1000/iterations:5/real_time", "1,000 single-row inserts");
  // The plugin's database is closed before its directory is deleted. Two parent steps lead from
  // the database file past the application directory to the temporary one, and the error code
  // keeps a failed removal from throwing.
  qrv::sql::sql_close(std::nullopt);
  std::error_code ec;
  fs::remove_all(g_file.parent_path().parent_path(), ec);
  return 0;
}
