// The SQL plugin against real SQLite files in a private configuration folder.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/owned_thread.hpp"
#include "platform/runtime.hpp"
#include "shell/reply_buffers.hpp"
#include "sqlplugin/internal.hpp"
#include "sqlplugin/pool.hpp"
#include "sqlplugin/sql_plugin.hpp"
#include "support/gate.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace qrv::sql;

namespace {

const std::string kUrl(kCardDatabaseUrl);

// How long a test waits for a thread it set going to reach the gate that holds it. Far more
// than a loaded machine needs, and short enough that a fault fails the test in seconds.
constexpr auto kReachesItsGate = std::chrono::seconds(10);

// Runs `f` on every way out of a scope, an ASSERT's early return included.
template <class F>
class AtScopeExit {
 public:
  explicit AtScopeExit(F f) : f_(std::move(f)) {}
  AtScopeExit(const AtScopeExit&) = delete;
  AtScopeExit& operator=(const AtScopeExit&) = delete;
  ~AtScopeExit() { f_(); }

 private:
  F f_;
};

// Waits for a test's own thread once the gate that held it is open; a thread the code under
// test keeps from ending is the test's failure, not its hang.
template <class T>
void ends_within_a_minute(std::future<T>& f, const char* what) {
  if (f.valid()) {
    EXPECT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready) << what << " never ended";
  }
}

// A direct connection for looking at the file behind the plugin's back.
struct Raw {
  sqlite3* db = nullptr;
  explicit Raw(const fs::path& p) {
    EXPECT_EQ(sqlite3_open_v2(p.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
              SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
  }
  ~Raw() { sqlite3_close_v2(db); }
  void exec(const std::string& sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  }
  // First column of every row, as text ("NULL" for null).
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    while (st && sqlite3_step(st) == SQLITE_ROW) {
      auto* t = sqlite3_column_text(st, 0);
      out.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
    }
    sqlite3_finalize(st);
    return out;
  }
  std::string one(const std::string& sql) {
    auto c = column(sql);
    return c.empty() ? "<no row>" : c[0];
  }
};

std::string sha384_hex(std::string_view text) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), d, &n, EVP_sha384(), nullptr);
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += hex[d[i] >> 4];
    out += hex[d[i] & 15];
  }
  return out;
}

class SqlPlugin : public ::testing::Test {
 protected:
  fs::path root, config;

  void SetUp() override {
    // Taken once: each test points TMPDIR into its own folder, which it removes at the end.
    static const fs::path base = fs::temp_directory_path();
    std::string tmpl = (base / "qrv-sql-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    for (const char* d : {"home", "config", "data", "runtime", "tmp"}) fs::create_directories(root / d);
    setenv("HOME", (root / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
    setenv("TMPDIR", (root / "tmp").c_str(), 1);
    config = root / "config" / "com.quorvilanth.app";
    reset_process_state_for_tests();
    declare_migrations(kUrl, card_database_migrations());
  }

  void TearDown() override {
    reset_process_state_for_tests();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  fs::path db_file() const { return config / "quorvilanth.db"; }

  // A fresh process: nothing loaded, the migration declared again by start-up.
  void restart() {
    reset_process_state_for_tests();
    declare_migrations(kUrl, card_database_migrations());
  }

  void load_ok() {
    auto r = sql_load(kUrl);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(*r, kUrl);
  }

  void exec_ok(const std::string& q, const json& v = json::array()) {
    auto r = sql_execute(kUrl, q, v);
    ASSERT_TRUE(r) << q << ": " << r.error();
  }
};

// What the process writes to standard error (from any thread) while it is held.
class StderrCapture {
 public:
  StderrCapture() {
    std::string name = (fs::temp_directory_path() / "qrv-stderr-XXXXXX").string();
    file_ = mkstemp(name.data());
    EXPECT_GE(file_, 0);
    unlink(name.c_str());
    std::fflush(stderr);
    saved_ = dup(2);
    dup2(file_, 2);
  }
  ~StderrCapture() { take(); }
  // Ends the capture and returns what was written.
  std::string take() {
    if (saved_ < 0) return text_;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
    char buf[4096];
    ssize_t n;
    lseek(file_, 0, SEEK_SET);
    while ((n = read(file_, buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
    close(file_);
    return text_;
  }

 private:
  int file_ = -1;
  int saved_ = -1;
  std::string text_;
};

// Calls a plugin handler the way the shell does and collects its replies.
struct Call {
  std::mutex mu;
  std::vector<qrv::Result<json>> replies;
  std::promise<void> first;
  std::atomic<bool> answered{false};

  // With `text`, the handler may answer with JSON text as the bridge lets it; the text is kept
  // in `texts` and counts as a reply.
  bool offer_text = false;
  std::vector<std::string> texts;
  std::thread::id replied_on;

  void invoke(const qrv::shell::Plugin& p, const std::string& command, qrv::shell::json args) {
    for (auto& [name, handler] : p.commands)
      if (name == command) {
        qrv::shell::Invocation inv;
        inv.command = "plugin:sql|" + command;
        inv.args = std::move(args);
        inv.window_label = "main";
        inv.reply = [this](qrv::Result<qrv::shell::json> r) {
          std::lock_guard lock(mu);
          replied_on = std::this_thread::get_id();
          replies.push_back(r ? qrv::Result<json>(json(*r)) : qrv::fail(r.error()));
          if (!answered.exchange(true)) first.set_value();
        };
        if (offer_text)
          inv.reply_json_text = [this](std::string text) {
            std::lock_guard lock(mu);
            replied_on = std::this_thread::get_id();
            replies.push_back(json::parse(text));
            texts.push_back(std::move(text));
            if (!answered.exchange(true)) first.set_value();
          };
        handler(std::move(inv));
        return;
      }
    FAIL() << "no command " << command;
  }

  qrv::Result<json> wait() {
    auto f = first.get_future();
    // Generous: a loaded CI machine must not turn a slow reply into a failure.
    EXPECT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "no reply";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard lock(mu);
    EXPECT_EQ(replies.size(), 1u) << "a handler must reply exactly once";
    return replies.empty() ? qrv::fail("no reply") : replies[0];
  }
};

qrv::Result<json> call(const std::string& command, json args) {
  auto plugin = make_sql_plugin();
  Call c;
  c.invoke(plugin, command, std::move(args));
  return c.wait();
}

// The reply text a page receives for a select: {ok} or {err} as the bridge would wrap it.
std::string select_text(const std::string& query, qrv::shell::json values) {
  auto plugin = make_sql_plugin();
  Call c;
  c.offer_text = true;
  c.invoke(plugin, "select", {{"db", kUrl}, {"query", query}, {"values", std::move(values)}});
  auto r = c.wait();
  if (!r) return "error: " + r.error();
  std::lock_guard lock(c.mu);
  return c.texts.empty() ? "answered without text" : std::move(c.texts[0]);
}

// A statement refused with `refusal` alike by execute, by select, and by the select a page
// sends, which the main thread's own connection runs.
void expect_refused(const std::string& sql, const json& values, const std::string& refusal) {
  SCOPED_TRACE(sql);
  auto executed = sql_execute(kUrl, sql, values);
  EXPECT_EQ(executed ? "executed" : executed.error(), refusal);
  auto selected = sql_select(kUrl, sql, values);
  EXPECT_EQ(selected ? "selected" : selected.error(), refusal);
  EXPECT_EQ(select_text(sql, values), "error: " + refusal);
}

size_t running_sql_threads() {
  auto names = qrv::platform::running_owned_threads();
  return static_cast<size_t>(std::count(names.begin(), names.end(), std::string("sql")));
}

// --- the schema text ----------------------------------------------------------------------

TEST(SchemaText, HasTheRecordedShape) {
  EXPECT_EQ(kInitialSchemaSql.size(), 1679u);
  EXPECT_EQ(kInitialSchemaSql.front(), '\n');
  EXPECT_EQ(kInitialSchemaSql.substr(kInitialSchemaSql.size() - 2), ";\n");
  for (unsigned char c : kInitialSchemaSql) EXPECT_LT(c, 0x80);
  auto m = card_database_migrations();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].version, 1);
  EXPECT_EQ(m[0].description, "initial_schema");
  EXPECT_EQ(m[0].kind, MigrationKind::Up);
  EXPECT_EQ(m[0].sql, kInitialSchemaSql);
}

// --- load and the migrator ----------------------------------------------------------------

TEST_F(SqlPlugin, FirstLoadCreatesTheFileWithSchemaAndOneRecord) {
  ASSERT_FALSE(fs::exists(config));
  load_ok();
  ASSERT_TRUE(fs::is_regular_file(db_file()));
  ASSERT_TRUE(sql_close(kUrl));

  Raw raw(db_file());
  EXPECT_EQ(raw.one("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(raw.column("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            (std::vector<std::string>{"applied_migrations", "cards", "decks", "review_log", "settings"}));
  EXPECT_EQ(raw.column("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL "
                       "ORDER BY name"),
            (std::vector<std::string>{"idx_cards_deck", "idx_cards_language", "idx_review_log_card"}));
  EXPECT_EQ(raw.column("SELECT name || ' ' || type FROM pragma_table_info('cards')"),
            (std::vector<std::string>{
                "id TEXT", "deck_id TEXT", "sent_kanji TEXT", "sent_furigana TEXT", "sent_eng TEXT",
                "sent_audio TEXT", "morph_focus TEXT", "vocab_kanji TEXT", "vocab_furigana TEXT",
                "vocab_pitch_pattern TEXT", "vocab_pitch_num TEXT", "vocab_def TEXT", "vocab_audio TEXT",
                "image_path TEXT", "notes TEXT", "make_production_card INTEGER", "source_type TEXT",
                "source_title TEXT", "source_timestamp INTEGER", "card_json TEXT", "tags TEXT",
                "language TEXT", "created_at INTEGER", "updated_at INTEGER"}));
  EXPECT_EQ(raw.one("SELECT count(*) FROM applied_migrations"), "1");
  EXPECT_EQ(raw.one("SELECT version || '|' || description || '|' || success || '|' || "
                    "length(checksum) || '|' || typeof(checksum) FROM applied_migrations"),
            "1|initial_schema|1|48|blob");
  EXPECT_EQ(raw.one("SELECT hex(checksum) FROM applied_migrations"), sha384_hex(kInitialSchemaSql));
  EXPECT_GT(std::stoll(raw.one("SELECT execution_time FROM applied_migrations")), 0);
  // SQLite's UTC date-time text, written by the column default.
  EXPECT_EQ(raw.one("SELECT installed_on = datetime(installed_on) FROM applied_migrations"), "1");
}

TEST_F(SqlPlugin, LaterStartComparesWithoutMigratingAgain) {
  load_ok();
  ASSERT_TRUE(sql_close(kUrl));
  std::string before;
  {
    Raw raw(db_file());
    before = raw.one("SELECT installed_on || execution_time || hex(checksum) FROM applied_migrations");
    // Had the text run again, its IF NOT EXISTS would bring this table back.
    raw.exec("DROP TABLE settings");
  }
  restart();
  load_ok();
  ASSERT_TRUE(sql_close(kUrl));
  Raw raw(db_file());
  EXPECT_EQ(raw.one("SELECT count(*) FROM sqlite_master WHERE name = 'settings'"), "0");
  EXPECT_EQ(raw.one("SELECT count(*) FROM applied_migrations"), "1");
  EXPECT_EQ(raw.one("SELECT installed_on || execution_time || hex(checksum) FROM applied_migrations"),
            before);
}

TEST_F(SqlPlugin, LoadsInOneProcessMigrateOnlyOnce) {
  load_ok();
  { Raw raw(db_file()); raw.exec("DROP TABLE settings"); }
  load_ok();  // the other window's handle
  Raw raw(db_file());
  EXPECT_EQ(raw.one("SELECT count(*) FROM sqlite_master WHERE name = 'settings'"), "0");
}

TEST_F(SqlPlugin, RefusedRecordsKeepFailingAndLeaveTheFileAlone) {
  struct Case {
    const char* name;
    const char* tamper;
    const char* message;
  } cases[] = {
      {"modified checksum", "UPDATE applied_migrations SET checksum = zeroblob(48)",
       "migration 1 was previously applied but has been modified"},
      {"unknown version",
       "INSERT INTO applied_migrations (version, description, success, checksum, execution_time) "
       "VALUES (2, 'later', TRUE, zeroblob(48), 5)",
       "migration 2 was previously applied but is missing in the resolved migrations"},
      {"partial", "UPDATE applied_migrations SET success = FALSE",
       "migration 1 is partially applied; repair the database by hand and remove its row from "
       "`applied_migrations`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    fs::remove_all(config);
    load_ok();
    ASSERT_TRUE(sql_close(kUrl));
    std::string before;
    {
      Raw raw(db_file());
      raw.exec(c.tamper);
      before = raw.one("SELECT group_concat(version || success || hex(checksum)) FROM applied_migrations");
    }
    restart();
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto r = sql_load(kUrl);
      ASSERT_FALSE(r) << "attempt " << attempt;
      EXPECT_EQ(r.error(), c.message);
    }
    auto q = sql_select(kUrl, "SELECT 1", json::array());
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error(), "database sqlite:quorvilanth.db not loaded");
    Raw raw(db_file());
    EXPECT_EQ(raw.one("SELECT group_concat(version || success || hex(checksum)) FROM applied_migrations"),
              before);
  }
}

TEST_F(SqlPlugin, FailedMigrationStaysFailedUntilItsCauseIsGone) {
  std::vector<Migration> broken{
      {1, "initial_schema", "CREATE TABLE first_one (x);\nCREATE TABLE oops (", MigrationKind::Up}};
  declare_migrations(kUrl, broken);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = sql_load(kUrl);
    ASSERT_FALSE(r) << "attempt " << attempt;
    EXPECT_EQ(r.error(), "while executing migration 1: error returned from database: (code: 1) "
                         "incomplete input");
  }
  {
    Raw raw(db_file());
    EXPECT_EQ(raw.one("SELECT count(*) FROM sqlite_master WHERE name = 'first_one'"), "0");
    EXPECT_EQ(raw.one("SELECT count(*) FROM applied_migrations"), "0");
  }
  // Another load in the same process with a sound list succeeds and migrates.
  declare_migrations(kUrl, card_database_migrations());
  load_ok();
  Raw raw(db_file());
  EXPECT_EQ(raw.one("SELECT count(*) FROM applied_migrations"), "1");
}

// Each way a migration fails leaves its connection as it found it: in autocommit, and nothing
// of the migration seen even by that connection. The pool closes the connection right after,
// which would roll back too; a connection kept in a transaction would hold the write lock.
TEST_F(SqlPlugin, FailedMigrationLeavesItsConnectionOutsideAnyTransaction) {
  const std::string db_error = "error returned from database: ";
  struct Case {
    const char* name;
    const char* sql;
    std::string error;
  } cases[] = {
      {"a statement does not parse", "CREATE TABLE first_one (x);\nCREATE TABLE oops (",
       "while executing migration 1: " + db_error + "(code: 1) incomplete input"},
      {"a statement fails as it runs",
       "CREATE TABLE first_one (x UNIQUE); INSERT INTO first_one VALUES (1);\n"
       "INSERT INTO first_one VALUES (1);",
       "while executing migration 1: " + db_error + "(code: 2067) UNIQUE constraint failed: first_one.x"},
      {"its record cannot be written", "CREATE TABLE first_one (x); DROP TABLE applied_migrations;",
       db_error + "(code: 1) no such table: applied_migrations"},
      {"its commit is refused",
       "CREATE TABLE first_one (id INTEGER PRIMARY KEY);\n"
       "CREATE TABLE second_one (r REFERENCES first_one (id) DEFERRABLE INITIALLY DEFERRED);\n"
       "INSERT INTO second_one VALUES (5);",
       db_error + "(code: 787) FOREIGN KEY constraint failed"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = root / ("migrated-" + std::to_string(n++) + ".db");
    auto db = qrv::sql::detail::open_connection(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(db) << db.error();
    auto r = qrv::sql::detail::run_migrator(*db, {{1, "initial_schema", c.sql, MigrationKind::Up}});
    EXPECT_EQ(r ? "migrated" : r.error(), c.error);
    EXPECT_NE(sqlite3_get_autocommit(*db), 0) << "the connection is still in the migration's transaction";
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(*db,
                                 "SELECT group_concat(name) FROM sqlite_master WHERE name LIKE '%_one'",
                                 -1, &st, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    auto* left = sqlite3_column_text(st, 0);
    EXPECT_EQ(left ? reinterpret_cast<const char*>(left) : "", std::string()) << "tables of the migration";
    sqlite3_finalize(st);
    sqlite3_close_v2(*db);
  }
}

TEST_F(SqlPlugin, ExistingFileKeepsItsTablesAndJournalMode) {
  fs::create_directories(config);
  {
    Raw raw(db_file());
    // The indexes need deck_id and language; every other column may differ.
    raw.exec("CREATE TABLE cards (id TEXT, deck_id TEXT, language TEXT, other INTEGER);"
             "INSERT INTO cards VALUES ('c', NULL, 'en', 7)");
  }
  load_ok();
  ASSERT_TRUE(sql_close(kUrl));
  Raw raw(db_file());
  EXPECT_EQ(raw.one("PRAGMA journal_mode"), "delete");
  EXPECT_EQ(raw.one("SELECT group_concat(name) FROM pragma_table_info('cards')"), "id,deck_id,language,other");
  EXPECT_EQ(raw.one("SELECT other || language FROM cards"), "7en");
  EXPECT_EQ(raw.one("SELECT count(*) FROM applied_migrations WHERE version = 1"), "1");
}

TEST_F(SqlPlugin, ExistingTableWithoutIndexedColumnFailsTheMigrationWhole) {
  fs::create_directories(config);
  { Raw raw(db_file()); raw.exec("CREATE TABLE cards (id TEXT, other INTEGER)"); }
  auto r = sql_load(kUrl);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "while executing migration 1: error returned from database: (code: 1) "
                       "no such column: deck_id");
  Raw raw(db_file());
  EXPECT_EQ(raw.one("SELECT group_concat(name) FROM sqlite_master WHERE type = 'table'"),
            "cards,applied_migrations");
  EXPECT_EQ(raw.one("SELECT count(*) FROM applied_migrations"), "0");
}

TEST_F(SqlPlugin, UnmakeableConfigurationFolderIsAnErrorReply) {
  // A regular file where a parent folder should be.
  std::ofstream(root / "blocker") << "x";
  setenv("XDG_CONFIG_HOME", (root / "blocker" / "sub").c_str(), 1);
  auto direct = sql_load(kUrl);
  ASSERT_FALSE(direct);
  EXPECT_NE(direct.error().find("could not create the configuration folder"), std::string::npos);
  EXPECT_NE(direct.error().find("(os error 20)"), std::string::npos) << direct.error();

  auto reply = call("load", {{"db", kUrl}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), direct.error());
}

TEST_F(SqlPlugin, UrlAndArgumentErrors) {
  struct Case {
    const char* command;
    json args;
    const char* message;
  } cases[] = {
      {"load", {{"db", "postgres://x"}}, "invalid connection url: postgres://x"},
      {"load", {{"db", "quorvilanth.db"}}, "invalid connection url: quorvilanth.db"},
      {"load", json::object(),
       "invalid args `db` for command `load`: command load missing required key db"},
      {"execute", {{"db", kUrl}},
       "invalid args `query` for command `execute`: command execute missing required key query"},
      {"select", {{"db", kUrl}, {"query", "SELECT 1"}, {"values", "x"}},
       "invalid args `values` for command `select`: invalid type: string \"x\", expected a sequence"},
      {"execute", {{"db", "sqlite:never.db"}, {"query", "SELECT 1"}, {"values", json::array()}},
       "database sqlite:never.db not loaded"},
      {"close", {{"db", "sqlite:never.db"}}, "database sqlite:never.db not loaded"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto r = call(c.command, c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.message);
  }
}

// Arguments that are not an object must not read as {} (which would close every database).
TEST_F(SqlPlugin, CloseWithArgumentsThatAreNotAnObjectClosesNothing) {
  load_ok();
  const std::pair<json, const char*> cases[] = {
      {json(5), "invalid type: integer `5`, expected a map"},
      {json("x"), "invalid type: string \"x\", expected a map"},
      {json::array(), "invalid type: sequence, expected a map"},
  };
  for (const auto& [args, reason] : cases) {
    auto r = call("close", args);
    ASSERT_FALSE(r) << args.dump();
    EXPECT_EQ(r.error(), std::string("invalid args for command `close`: ") + reason);
  }
  auto still = call("select", {{"db", kUrl}, {"query", "SELECT 1 AS one"}});
  ASSERT_TRUE(still) << still.error();
  EXPECT_EQ(still->dump(), R"([{"one":1}])");
}

// Closing every database forgets them all: each URL is then one that was never loaded, and its
// next load opens a pool of its own.
TEST_F(SqlPlugin, ClosingEveryDatabaseLeavesNoneLoaded) {
  const std::string other = "sqlite:other.db";
  load_ok();
  auto other_loaded = sql_load(other);
  ASSERT_TRUE(other_loaded) << other_loaded.error();
  auto closed_pool = detail::find_pool(kUrl);
  auto closed = call("close", json::object());
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_EQ(*closed, true);
  EXPECT_EQ(running_sql_threads(), 0u);
  for (const auto& url : {kUrl, other}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(detail::find_pool(url)) << "a closed database is still kept";
    const std::pair<const char*, json> calls[] = {
        {"close", {{"db", url}}},
        {"execute", {{"db", url}, {"query", "INSERT INTO settings (key, value) VALUES ('k', 'v')"}}},
        {"select", {{"db", url}, {"query", "SELECT 1"}}},
    };
    for (const auto& [command, args] : calls) {
      auto r = call(command, args);
      EXPECT_EQ(r ? "answered " + r->dump() : r.error(), "database " + url + " not loaded") << command;
    }
  }
  load_ok();
  auto reopened = detail::find_pool(kUrl);
  ASSERT_TRUE(reopened);
  EXPECT_NE(reopened, closed_pool);
  exec_ok("INSERT INTO settings (key, value) VALUES ('after', '1')");
  EXPECT_EQ(running_sql_threads(), detail::kPoolSize);
}

// Closing one database forgets it alone: a second close answers as for a URL never loaded, its
// pool is given up at once rather than at the next load, and the other database goes on.
TEST_F(SqlPlugin, ClosingOneDatabaseForgetsItAndKeepsTheOthers) {
  const std::string other = "sqlite:other.db";
  load_ok();
  auto other_loaded = sql_load(other);
  ASSERT_TRUE(other_loaded) << other_loaded.error();
  std::weak_ptr<detail::Pool> closed_pool = detail::find_pool(kUrl);
  ASSERT_FALSE(closed_pool.expired());
  auto closed = call("close", {{"db", kUrl}});
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_EQ(*closed, true);
  EXPECT_TRUE(closed_pool.expired()) << "the closed database's pool is still held";
  EXPECT_FALSE(detail::find_pool(kUrl)) << "a closed database is still kept";
  EXPECT_EQ(running_sql_threads(), detail::kPoolSize);
  const std::string not_loaded = "database " + kUrl + " not loaded";
  const std::pair<const char*, json> calls[] = {
      {"close", {{"db", kUrl}}},
      {"select", {{"db", kUrl}, {"query", "SELECT 1"}}},
      {"close", {{"db", kUrl}}},
  };
  for (const auto& [command, args] : calls) {
    auto r = call(command, args);
    EXPECT_EQ(r ? "answered " + r->dump() : r.error(), not_loaded) << command;
  }
  auto still = call("select", {{"db", other}, {"query", "SELECT 1 AS one"}});
  EXPECT_EQ(still ? still->dump() : still.error(), R"([{"one":1}])");
}

// A page may ask for a database that its window has not loaded yet while another window loads
// and closes its own, over and over: each select is refused as not loaded, and each load and
// close succeeds. The look-up that refuses a select reads the kept pools while the other
// window's load and close change them; a ThreadSanitizer build checks that the two meet under
// the owner's lock, as the selects touch nothing else that the loads touch.
TEST_F(SqlPlugin, SelectsOfADatabaseNotLoadedWhileAnotherIsLoadedAndClosedAreRefused) {
  const std::string other = "sqlite:other.db";
  auto loading = std::async(std::launch::async, [&other]() -> std::string {
    std::string failures;
    for (int i = 0; i < 20; ++i) {
      auto loaded = sql_load(other);
      if (!loaded) failures += " load: " + loaded.error();
      auto closed = sql_close(other);
      if (!closed) failures += " close: " + closed.error();
    }
    return failures;
  });
  const std::string refusal = "database sqlite:never.db not loaded";
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  size_t selects = 0;
  std::string wrong;
  while (loading.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < give_up) {
    auto r = sql_select("sqlite:never.db", "SELECT 1", json::array());
    ++selects;
    if (wrong.empty() && (r || r.error() != refusal)) wrong = r ? "answered " + r->dump() : r.error();
  }
  ASSERT_EQ(loading.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "the other window's loads and closes never ended";
  EXPECT_EQ(loading.get(), "");
  EXPECT_EQ(wrong, "") << "of " << selects << " selects";
}

// --- statements ---------------------------------------------------------------------------

TEST_F(SqlPlugin, BoundValuesOfEveryKindAndRowsByName) {
  load_ok();
  auto rows = sql_select(kUrl,
                         "SELECT $1 AS t, $2 AS i, $3 AS r, $4 AS n, $5 AS yes, $6 AS no, $7 AS big, "
                         "typeof($1) || typeof($2) || typeof($3) || typeof($4) || typeof($5) AS kinds",
                         json::array({"テキスト", 42, 2.5, nullptr, true, false, 9007199254740993LL}));
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  const json& row = (*rows)[0];
  EXPECT_EQ(row["t"], "テキスト");
  EXPECT_TRUE(row["i"].is_number_integer());
  EXPECT_EQ(row["i"], 42);
  EXPECT_TRUE(row["r"].is_number_float());
  EXPECT_EQ(row["r"], 2.5);
  EXPECT_TRUE(row["n"].is_null());
  EXPECT_EQ(row["yes"], 1);
  EXPECT_EQ(row["no"], 0);
  EXPECT_EQ(row["big"].get<int64_t>(), 9007199254740993LL);
  EXPECT_EQ(row["kinds"], "textintegerrealnullinteger");

  // Parameters name values by number, whatever order they appear in.
  auto swapped = sql_select(kUrl, "SELECT $2 AS b, $1 AS a", json::array({"one", "two"}));
  ASSERT_TRUE(swapped);
  EXPECT_EQ((*swapped)[0], json({{"a", "one"}, {"b", "two"}}));

  // Text after a NUL byte is not read, and must not stall the connection either.
  auto nul = sql_select(kUrl, std::string("SELECT 1 AS one;\0 DROP TABLE decks", 34), json::array());
  ASSERT_TRUE(nul) << nul.error();
  EXPECT_EQ(*nul, json::array({{{"one", 1}}}));

  auto missing = sql_select(kUrl, "SELECT $1, $3", json::array({1, 2}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "wrong number of parameters: parameter $3 requested but 2 values given");
}

TEST_F(SqlPlugin, InsertsTakeTheColumnDefaults) {
  load_ok();
  auto before = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  auto ins = sql_execute(kUrl, "INSERT INTO cards (id) VALUES ($1)", json::array({"c1"}));
  ASSERT_TRUE(ins) << ins.error();
  EXPECT_EQ(ins->first, 1u);
  EXPECT_EQ(ins->second, 1);
  auto after = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count();

  auto rows = sql_select(kUrl, "SELECT * FROM cards WHERE id = $1", json::array({"c1"}));
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  const json& card = (*rows)[0];
  EXPECT_EQ(card.size(), 24u);
  EXPECT_EQ(card["card_json"], "{}");
  EXPECT_EQ(card["language"], "ja");
  EXPECT_EQ(card["make_production_card"], 0);
  EXPECT_TRUE(card["deck_id"].is_null());
  for (const char* k : {"created_at", "updated_at"}) {
    EXPECT_GE(card[k].get<int64_t>(), before) << k;
    EXPECT_LE(card[k].get<int64_t>(), after) << k;
  }

  exec_ok("INSERT INTO cards (id, sent_kanji) VALUES ($1, $2)", json::array({"c2", ""}));
  auto update = sql_execute(kUrl, "UPDATE cards SET notes = $1", json::array({"n"}));
  ASSERT_TRUE(update);
  EXPECT_EQ(update->first, 2u);
  auto empty = sql_select(kUrl, "SELECT sent_kanji FROM cards WHERE id = 'c2'", json::array());
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)[0]["sent_kanji"], "");
}

TEST_F(SqlPlugin, DatabaseErrorsCarrySqliteText) {
  load_ok();
  exec_ok("INSERT INTO decks (id, name) VALUES ('d1', 'Deck')");
  exec_ok("INSERT INTO cards (id, deck_id) VALUES ('c1', 'd1')");
  exec_ok("INSERT INTO cards (id, deck_id) VALUES ('c0', NULL)");
  exec_ok("INSERT INTO review_log (id, card_id, log_json) VALUES ('r1', 'c1', '{}')");
  const std::string fk = "error returned from database: (code: 787) FOREIGN KEY constraint failed";
  struct Case {
    const char* sql;
    std::string message;
  } cases[] = {
      {"INSERT INTO cards (id, deck_id) VALUES ('c2', 'no-such-deck')", fk},
      {"INSERT INTO review_log (id, card_id, log_json) VALUES ('r2', 'no-such-card', '{}')", fk},
      {"DELETE FROM decks WHERE id = 'd1'", fk},
      {"DELETE FROM cards WHERE id = 'c1'", fk},
      {"INSERT INTO decks (id, name) VALUES ('d1', 'again')",
       "error returned from database: (code: 1555) UNIQUE constraint failed: decks.id"},
      {"SELECT reading, definitions FROM jmdict WHERE word = 'x' LIMIT 1",
       "error returned from database: (code: 1) no such table: jmdict"},
      {"SELECT pitch_num FROM pitch_accent", "error returned from database: (code: 1) no such table: pitch_accent"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = sql_execute(kUrl, c.sql, json::array());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.message);
  }
}

// --- concurrency and transactions ---------------------------------------------------------

TEST_F(SqlPlugin, TwoWindowsWritingAtOnceBothSucceed) {
  constexpr int kRows = 150;
  std::atomic<int> failures{0};
  std::string first_error;
  std::mutex err_mu;
  auto window = [&](const std::string& name) {
    // Each window loads its own handle, which replaces the other's pool while it is in use.
    auto l = sql_load(kUrl);
    if (!l) {
      std::lock_guard lock(err_mu);
      if (failures++ == 0) first_error = "load: " + l.error();
      return;
    }
    for (int i = 0; i < kRows; ++i) {
      auto r = sql_execute(kUrl, "INSERT INTO decks (id, name) VALUES ($1, $2)",
                           json::array({name + std::to_string(i), name}));
      if (!r) {
        std::lock_guard lock(err_mu);
        if (failures++ == 0) first_error = r.error();
      }
    }
  };
  std::thread a(window, "main-"), b(window, "overlay-");
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0) << first_error;
  auto n = sql_select(kUrl, "SELECT count(*) AS n FROM decks", json::array());
  ASSERT_TRUE(n);
  EXPECT_EQ((*n)[0]["n"], 2 * kRows);
}

TEST_F(SqlPlugin, WriterWaitsForAnotherConnectionsLock) {
  load_ok();
  Raw other(db_file());
  other.exec("BEGIN IMMEDIATE; INSERT INTO decks (id, name) VALUES ('held', 'x')");
  auto pending = std::async(std::launch::async, [] {
    return sql_execute(kUrl, "INSERT INTO decks (id, name) VALUES ('waiting', 'y')", json::array());
  });
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  other.exec("COMMIT");
  auto r = pending.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(other.one("SELECT group_concat(id) FROM (SELECT id FROM decks ORDER BY id)"), "held,waiting");
}

TEST_F(SqlPlugin, SeveralStatementsInOneCallAreOneTransaction) {
  load_ok();
  exec_ok("INSERT INTO decks (id, name) VALUES ('d1', 'Deck')");
  for (const char* c : {"c1", "c2"}) {
    exec_ok("INSERT INTO cards (id, deck_id) VALUES ($1, 'd1')", json::array({c}));
    exec_ok("INSERT INTO review_log (id, card_id, log_json) VALUES ($1, $2, '{}')",
            json::array({std::string("r-") + c, c}));
  }
  auto count = [](const char* table) {
    auto r = sql_select(kUrl, std::string("SELECT count(*) AS n FROM ") + table, json::array());
    return r ? (*r)[0]["n"].get<int>() : -1;
  };

  // The deck row goes before its cards: the second statement breaks the reference, and the
  // review logs that the first one deleted must come back.
  StderrCapture captured;
  auto bad = sql_execute(kUrl,
                         "DELETE FROM review_log WHERE card_id IN (SELECT id FROM cards WHERE deck_id = $1);\n"
                         "DELETE FROM decks WHERE id = $1;\n"
                         "DELETE FROM cards WHERE deck_id = $1;",
                         json::array({"d1"}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "error returned from database: (code: 787) FOREIGN KEY constraint failed");
  // The call rolled its own transaction back: the pool's guard for transactions left open,
  // which runs on the database thread after the reply, found none. Closing waits for every
  // thread to finish, so the guard has had its turn before the capture ends.
  ASSERT_TRUE(sql_close(kUrl));
  EXPECT_EQ(captured.take().find("[sql] rolled back a transaction that a statement left open"),
            std::string::npos);
  load_ok();
  EXPECT_EQ(count("review_log"), 2);
  EXPECT_EQ(count("cards"), 2);
  EXPECT_EQ(count("decks"), 1);

  auto card = sql_execute(kUrl, "DELETE FROM review_log WHERE card_id = $1; DELETE FROM cards WHERE id = $1",
                          json::array({"c1"}));
  ASSERT_TRUE(card) << card.error();
  EXPECT_EQ(card->first, 2u);
  EXPECT_EQ(count("review_log"), 1);
  EXPECT_EQ(count("cards"), 1);

  auto deck = sql_execute(kUrl,
                          "DELETE FROM review_log WHERE card_id IN (SELECT id FROM cards WHERE deck_id = $1);\n"
                          "DELETE FROM cards WHERE deck_id = $1;\n"
                          "DELETE FROM decks WHERE id = $1;",
                          json::array({"d1"}));
  ASSERT_TRUE(deck) << deck.error();
  EXPECT_EQ(deck->first, 3u);
  EXPECT_EQ(count("review_log") + count("cards") + count("decks"), 0);
}

TEST_F(SqlPlugin, TransactionLeftOpenDoesNotSwallowLaterWrites) {
  load_ok();
  exec_ok("BEGIN");
  for (int i = 0; i < 8; ++i)
    exec_ok("INSERT INTO decks (id, name) VALUES ($1, 'x')", json::array({std::to_string(i)}));
  // Seen from outside at once: none of the rows sits in an uncommitted transaction.
  Raw raw(db_file());
  EXPECT_EQ(raw.one("SELECT count(*) FROM decks"), "8");
}

// --- the plugin commands ------------------------------------------------------------------

TEST_F(SqlPlugin, CommandsReplyWithTheirJsonShapes) {
  auto loaded = call("load", {{"db", kUrl}});
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, kUrl);
  auto ins = call("execute", {{"db", kUrl},
                              {"query", "INSERT INTO decks (id, name, description) VALUES ($1, $2, $3)"},
                              {"values", {"d1", "Game", nullptr}}});
  ASSERT_TRUE(ins) << ins.error();
  EXPECT_EQ(*ins, json::array({1, 1}));
  auto rows = call("select", {{"db", kUrl}, {"query", "SELECT * FROM decks"}});
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0]["name"], "Game");
  EXPECT_TRUE((*rows)[0]["description"].is_null());
  EXPECT_TRUE((*rows)[0]["created_at"].is_number_integer());
  auto closed = call("close", {{"db", kUrl}});
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_EQ(*closed, true);
  auto after = call("select", {{"db", kUrl}, {"query", "SELECT 1"}});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "database sqlite:quorvilanth.db not loaded");
}

TEST_F(SqlPlugin, HandlersReturnBeforeTheDatabaseAnswers) {
  load_ok();
  Raw other(db_file());
  other.exec("BEGIN IMMEDIATE");
  auto plugin = make_sql_plugin();
  Call c;
  // The write lock is held elsewhere, so the statement cannot finish until it is released;
  // a handler that did the work itself would block here.
  c.invoke(plugin, "execute",
           {{"db", kUrl}, {"query", "INSERT INTO decks (id, name) VALUES ('d', 'n')"}, {"values", json::array()}});
  EXPECT_FALSE(c.answered.load());
  other.exec("COMMIT");
  auto r = c.wait();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, json::array({1, 1}));
}

// --- selects handed on from inside the main loop -----------------------------------------------

// Runs `start` inside a GLib main loop on this thread, as the shell hands a page's commands on,
// and turns the loop until `done` holds (or 60 s have passed).
void in_main_loop(const std::function<void()>& start, const std::function<bool()>& done) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  struct Ctx {
    const std::function<void()>* start;
    const std::function<bool()>* done;
    GMainLoop* loop;
    std::chrono::steady_clock::time_point deadline;
  } ctx{&start, &done, loop, std::chrono::steady_clock::now() + std::chrono::seconds(60)};
  g_idle_add_full(G_PRIORITY_HIGH, [](gpointer p) -> gboolean {
    (*static_cast<Ctx*>(p)->start)();
    return G_SOURCE_REMOVE;
  }, &ctx, nullptr);
  guint poll = g_timeout_add(2, [](gpointer p) -> gboolean {
    auto* c = static_cast<Ctx*>(p);
    if ((*c->done)() || std::chrono::steady_clock::now() > c->deadline) g_main_loop_quit(c->loop);
    return G_SOURCE_CONTINUE;
  }, &ctx);
  g_main_loop_run(loop);
  g_source_remove(poll);
  g_main_loop_unref(loop);
  EXPECT_TRUE(done()) << "not every reply arrived within 60 s";
}

json select_args(const std::string& query, json values = json::array()) {
  return {{"db", kUrl}, {"query", query}, {"values", std::move(values)}};
}

bool all_answered(const std::vector<std::unique_ptr<Call>>& calls) {
  return std::all_of(calls.begin(), calls.end(), [](const auto& c) { return c->answered.load(); });
}

TEST_F(SqlPlugin, SelectsFromTheLoopAreAnsweredOnTheMainThreadEachWithItsOwnRows) {
  load_ok();
  for (int d = 0; d < 5; ++d) {
    exec_ok("INSERT INTO decks (id, name) VALUES ($1, 'n')", json::array({"d" + std::to_string(d)}));
    for (int c = 0; c <= d; ++c)
      exec_ok("INSERT INTO cards (id, deck_id) VALUES ($1, $2)",
              json::array({"c" + std::to_string(d) + "-" + std::to_string(c), "d" + std::to_string(d)}));
  }
  auto plugin = make_sql_plugin();
  std::vector<std::unique_ptr<Call>> reads;
  for (int i = 0; i < 12; ++i) reads.push_back(std::make_unique<Call>());
  // A database thread still finishing the inserts above would take what it finds queued.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  in_main_loop(
      [&] {
        for (int i = 0; i < 12; ++i)
          reads[i]->invoke(plugin, "select",
                           select_args("SELECT COUNT(*) as count FROM cards WHERE deck_id = $1", json::array({"d" + std::to_string(i % 5)})));
        // Nothing is answered before the message's handling is over.
        for (auto& c : reads) EXPECT_FALSE(c->answered.load());
      },
      [&] { return all_answered(reads); });
  for (int i = 0; i < 12; ++i) {
    auto r = reads[i]->wait();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, json::array({{{"count", i % 5 + 1}}})) << i;
  }
  // Nothing woke a database thread for them, so the main thread ran them: all of them unless
  // its turn ran out on a loaded machine, which hands the rest on.
  EXPECT_TRUE(std::any_of(reads.begin(), reads.end(),
                          [](auto& c) { return c->replied_on == std::this_thread::get_id(); }));
  // A write from the loop still goes to a database thread.
  Call write;
  in_main_loop([&] { write.invoke(plugin, "execute", select_args("INSERT INTO decks (id, name) VALUES ('w', 'w')")); },
               [&] { return write.answered.load(); });
  ASSERT_TRUE(write.wait());
  EXPECT_NE(write.replied_on, std::this_thread::get_id());
}

TEST_F(SqlPlugin, SelectsFromTheLoopThatWriteOrRunLongAreDoneOnceAndWhole) {
  load_ok();
  auto plugin = make_sql_plugin();
  // A write sent as a select, a call of two statements, and a read far longer than the main
  // thread keeps for itself (twice: the second time it is known to be long).
  const std::string long_read =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000000) SELECT count(*) AS c FROM n";
  std::vector<std::pair<std::string, json>> cases = {
      {"INSERT INTO decks (id, name) VALUES ('r', 'returned') RETURNING name", json::array({{{"name", "returned"}}})},
      {"INSERT INTO decks (id, name) VALUES ('s', 'x'); SELECT count(*) AS n FROM decks", json::array({{{"n", 2}}})},
      {long_read, json::array({{{"c", 2000000}}})},
      {long_read, json::array({{{"c", 2000000}}})},
  };
  for (auto& [query, expected] : cases) {
    Call c;
    in_main_loop([&] { c.invoke(plugin, "select", select_args(query)); }, [&] { return c.answered.load(); });
    auto r = c.wait();
    ASSERT_TRUE(r) << query << ": " << r.error();
    EXPECT_EQ(*r, expected) << query;
  }
  Raw raw(db_file());
  EXPECT_EQ(raw.one("SELECT count(*) FROM decks"), "2");
}

TEST_F(SqlPlugin, BurstOfReadsLongerThanTheMainThreadsTurnIsFinishedByTheThreads) {
  load_ok();
  auto plugin = make_sql_plugin();
  std::vector<std::unique_ptr<Call>> reads;
  for (int i = 0; i < 12; ++i) reads.push_back(std::make_unique<Call>());
  // About a millisecond each: a few fit in one turn, the rest are handed on, one of them cut short.
  auto upto = [](int i) { return 6000 + i; };
  in_main_loop(
      [&] {
        for (int i = 0; i < 12; ++i)
          reads[i]->invoke(plugin, "select",
                           select_args("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $1) "
                                       "SELECT count(*) AS c FROM n",
                                       json::array({upto(i)})));
      },
      [&] { return all_answered(reads); });
  for (int i = 0; i < 12; ++i) {
    auto r = reads[i]->wait();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, json::array({{{"c", upto(i)}}})) << i;
  }
}

TEST_F(SqlPlugin, TransactionBegunByASelectFromTheLoopDoesNotHoldOnToOldRows) {
  load_ok();
  auto plugin = make_sql_plugin();
  auto select_in_loop = [&](const std::string& query) {
    Call c;
    in_main_loop([&] { c.invoke(plugin, "select", select_args(query)); }, [&] { return c.answered.load(); });
    return c.wait();
  };
  ASSERT_TRUE(select_in_loop("BEGIN"));
  ASSERT_TRUE(select_in_loop("SELECT count(*) AS n FROM decks"));
  Raw raw(db_file());
  raw.exec("INSERT INTO decks (id, name) VALUES ('late', 'n')");
  auto r = select_in_loop("SELECT count(*) AS n FROM decks");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, json::array({{{"n", 1}}}));
}

TEST_F(SqlPlugin, ReadsOfOneTurnAnswerAsAloneAndTheirSnapshotEndsWithTheTurn) {
  load_ok();
  exec_ok("INSERT INTO decks (id, name) VALUES ('d', 'n')");
  auto plugin = make_sql_plugin();
  // A database thread still finishing the insert above would take what it finds queued.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Among the reads of one turn, a BEGIN, which would fail inside a transaction.
  const std::vector<std::pair<std::string, json>> turn = {
      {"SELECT count(*) AS n FROM decks", json::array({{{"n", 1}}})},
      {"BEGIN", json::array()},
      {"SELECT count(*) AS n FROM decks", json::array({{{"n", 1}}})},
      {"SELECT name FROM decks", json::array({{{"name", "n"}}})},
  };
  std::vector<std::unique_ptr<Call>> reads;
  for (size_t i = 0; i < turn.size(); ++i) reads.push_back(std::make_unique<Call>());
  in_main_loop([&] { for (size_t i = 0; i < turn.size(); ++i) reads[i]->invoke(plugin, "select", select_args(turn[i].first)); },
               [&] { return all_answered(reads); });
  for (size_t i = 0; i < turn.size(); ++i) {
    auto r = reads[i]->wait();
    ASSERT_TRUE(r) << turn[i].first << ": " << r.error();
    EXPECT_EQ(*r, turn[i].second) << turn[i].first;
  }
  // Nothing of the turn holds on: another connection empties the log, and its write is what
  // the next turn reads.
  Raw raw(db_file());
  EXPECT_EQ(raw.one("PRAGMA wal_checkpoint(TRUNCATE)"), "0");
  raw.exec("INSERT INTO decks (id, name) VALUES ('late', 'n')");
  Call next;
  in_main_loop([&] { next.invoke(plugin, "select", select_args("SELECT count(*) AS n FROM decks")); },
               [&] { return next.answered.load(); });
  auto r = next.wait();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, json::array({{{"n", 2}}}));
}

// On one connection, as the main thread runs its turn: a loaded machine may hand a turn's reads
// to other connections, whose settings are their own.
TEST_F(SqlPlugin, PragmaAfterAReadOfTheTurnActsAsItDoesAlone) {
  load_ok();
  auto db = qrv::sql::detail::open_connection(db_file().string(), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(db) << db.error();
  qrv::sql::detail::MainThreadRun run = qrv::sql::detail::MainThreadRun::turn();
  auto on_main = [&](const std::string& query) {
    const bool shared = run.shared_read;
    run = qrv::sql::detail::MainThreadRun::turn();
    run.shared_read = shared;
    auto r = qrv::sql::detail::run_statements(*db, query, ordered_json::array(), true, &run);
    EXPECT_TRUE(r) << query << ": " << (r ? "" : r.error());
    EXPECT_FALSE(r && r->declined) << query;
    return r ? json::parse(r->rows) : json();
  };
  EXPECT_EQ(on_main("SELECT count(*) AS n FROM decks"), json::array({{{"n", 0}}}));
  // Foreign keys cannot be switched inside a transaction; the pragma acts while it is prepared.
  EXPECT_EQ(on_main("PRAGMA foreign_keys = OFF"), json::array());
  EXPECT_EQ(on_main("PRAGMA foreign_keys"), json::array({{{"foreign_keys", 0}}}));
  qrv::sql::detail::end_shared_read(*db, run);
  EXPECT_TRUE(sqlite3_get_autocommit(*db));
  sqlite3_close_v2(*db);
}

TEST_F(SqlPlugin, CloseRightAfterSelectsFromTheLoopStillAnswersEveryOne) {
  load_ok();
  exec_ok("INSERT INTO decks (id, name) VALUES ('d', 'n')");
  auto plugin = make_sql_plugin();
  std::vector<std::unique_ptr<Call>> reads;
  for (int i = 0; i < 10; ++i) reads.push_back(std::make_unique<Call>());
  std::thread closer;
  in_main_loop(
      [&] {
        for (auto& c : reads) c->invoke(plugin, "select", select_args("SELECT name FROM decks"));
        // Before the main thread's turn to run them comes.
        closer = std::thread([] { EXPECT_TRUE(sql_close(kUrl)); });
        closer.join();
      },
      [&] { return all_answered(reads); });
  for (auto& c : reads) {
    auto r = c->wait();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, json::array({{{"name", "n"}}}));
  }
}

// --- what a page cannot reach ---------------------------------------------------------------

TEST_F(SqlPlugin, UrlsOutsideTheConfigurationFolderAreRefusedAndCreateNothing) {
  const std::string outside = (root / "outside.db").string();
  const std::string suffix =
      " (the part after \"sqlite:\" must be a file name inside the configuration folder, without a path)";
  const std::string cases[] = {
      "sqlite:../../outside.db", "sqlite:" + outside, "sqlite:/dev/null", "sqlite:",
      "sqlite:.", "sqlite:..", "sqlite:sub/x.db", std::string("sqlite:x.db\0/../../outside.db", 29),
  };
  for (const auto& url : cases) {
    SCOPED_TRACE(url);
    declare_migrations(url, card_database_migrations());
    auto direct = sql_load(url);
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error(), "invalid connection url: " + url + suffix);
    auto reply = call("load", {{"db", url}});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), direct.error());
  }
  EXPECT_FALSE(fs::exists(config)) << "a refused load makes not even the folder";
  EXPECT_FALSE(fs::exists(root / "outside.db"));
  EXPECT_FALSE(fs::exists(root / "config" / "x.db"));
  // A plain name of another file in the folder stays a database of its own.
  auto other = sql_load("sqlite:other.db");
  ASSERT_TRUE(other) << other.error();
  EXPECT_TRUE(fs::is_regular_file(config / "other.db"));
}

// A database under another's journal name would be thrown away by SQLite the next time that
// database opens (it takes the file for a journal to roll back from).
TEST_F(SqlPlugin, CompanionFileNamesAreRefusedAndCreateNothing) {
  const std::string names[] = {"quorvilanth.db-journal", "quorvilanth.db-wal", "quorvilanth.db-shm",
                               "other.db-journal"};
  for (bool card_database_open : {false, true}) {
    if (card_database_open) load_ok();
    for (const auto& name : names) {
      const std::string url = "sqlite:" + name;
      const std::string ending = name.substr(name.rfind('-'));
      SCOPED_TRACE(url + (card_database_open ? " with the card database open" : ""));
      auto reply = call("load", {{"db", url}});
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), "invalid connection url: " + url + " (a name ending in \"" + ending +
                                   "\" is that of a database's companion file)");
    }
  }
  EXPECT_FALSE(fs::exists(config / "quorvilanth.db-journal"));
  EXPECT_FALSE(fs::exists(config / "other.db-journal"));
  // Card rows written before and after are still there on the next start.
  exec_ok("INSERT INTO decks (id, name) VALUES ('d', 'Deck')");
  restart();
  load_ok();
  auto decks = sql_select(kUrl, "SELECT name FROM decks", json::array());
  ASSERT_TRUE(decks) << decks.error();
  EXPECT_EQ(*decks, json::parse(R"([{"name":"Deck"}])"));
  // The endings count only at the end of a name.
  for (const char* name : {"journal.db", "x-wal.db", "notes-shm2.db"}) {
    auto r = sql_load(std::string("sqlite:") + name);
    ASSERT_TRUE(r) << name << ": " << r.error();
    EXPECT_TRUE(fs::is_regular_file(config / name)) << name;
  }
}

TEST_F(SqlPlugin, StatementsCannotWriteOtherFiles) {
  load_ok();
  exec_ok("INSERT INTO decks (id, name) VALUES ('d1', 'Deck')");
  const std::string copy = (root / "copy.db").string();
  const std::string refused =
      "ATTACH and VACUUM INTO cannot name a file: statements work on the loaded database only";
  struct Case {
    std::string sql;
    json values;
  } cases[] = {
      {"VACUUM INTO '" + copy + "'", json::array()},
      {"VACUUM INTO $1", json::array({copy})},
      {"ATTACH '" + copy + "' AS other", json::array()},
      {"ATTACH $1 AS other", json::array({copy})},
      {"ATTACH 'copy' || '.db' AS other", json::array()},
      {"ATTACH ':memory:' AS other", json::array()},
      {"ATTACH 'file:" + copy + "?mode=rwc' AS other", json::array()},
      {"SELECT 1; ATTACH '" + copy + "' AS other", json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = sql_execute(kUrl, c.sql, c.values);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), refused);
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_FALSE(fs::exists(config / "copy.db"));
  }
  // Plain VACUUM works on the database itself; the data and later statements are untouched.
  exec_ok("VACUUM");
  auto rows = sql_select(kUrl, "SELECT name FROM decks", json::array());
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(*rows, json::array({{{"name", "Deck"}}}));
}

// fts3_tokenizer('simple') answers with a pointer into the SQLite library: however a statement
// reaches it, directly or through a view, a trigger or a column's default, no address comes out.
TEST_F(SqlPlugin, StatementsCannotReadAddressesOfTheDatabaseLibrary) {
  load_ok();
  const std::string refused =
      "fts3_tokenizer cannot be called: it hands out addresses inside the database library";
  // The function is there to be refused: on a plain connection it answers with an address.
  {
    Raw raw(db_file());
    EXPECT_EQ(raw.one("SELECT typeof(fts3_tokenizer('simple'))"), "blob");
  }
  struct Case {
    std::string sql;
    json values;
  } direct[] = {
      {"SELECT fts3_tokenizer('simple') AS p", json::array()},
      {"SELECT hex(FTS3_Tokenizer('porter')) AS p", json::array()},
      {"SELECT fts3_tokenizer($1) AS p", json::array({"simple"})},
      {"SELECT fts3_tokenizer('simple', x'0000000000000000') AS p", json::array()},
      {"WITH t(p) AS (SELECT fts3_tokenizer('simple')) SELECT p FROM t", json::array()},
      {"SELECT (SELECT fts3_tokenizer('unicode61')) AS p", json::array()},
      {"SELECT 1 AS p; SELECT fts3_tokenizer('simple') AS p", json::array()},
      {"INSERT INTO decks (id, name) VALUES ('d', fts3_tokenizer('simple'))", json::array()},
  };
  for (const auto& c : direct) {
    SCOPED_TRACE(c.sql);
    auto selected = sql_select(kUrl, c.sql, c.values);
    ASSERT_FALSE(selected) << selected->dump();
    EXPECT_EQ(selected.error(), refused);
    auto executed = sql_execute(kUrl, c.sql, c.values);
    ASSERT_FALSE(executed);
    EXPECT_EQ(executed.error(), refused);
  }
  // The select a page sends comes through the main thread's own connection.
  EXPECT_EQ(select_text("SELECT fts3_tokenizer('simple') AS p", json::array()), "error: " + refused);

  // Schema objects that call it: SQLite keeps the function out of views, triggers and
  // defaults when they are used, and the refusal stops the rest when they are made.
  const std::string unsafe = "error returned from database: (code: 1) unsafe use of fts3_tokenizer()";
  exec_ok("CREATE TABLE sink (p)");
  struct Object {
    const char* create;
    bool created;
    const char* use;
    std::string used;
  } objects[] = {
      {"CREATE VIEW leak_view AS SELECT fts3_tokenizer('simple') AS p", true,
       "SELECT p FROM leak_view", unsafe},
      {"CREATE TRIGGER leak_trigger AFTER INSERT ON decks BEGIN "
       "INSERT INTO sink VALUES (fts3_tokenizer('simple')); END",
       true, "INSERT INTO decks (id, name) VALUES ('d', 'x')", refused},
      {"CREATE TABLE leak_default (x, p DEFAULT (fts3_tokenizer('simple')))", true,
       "INSERT INTO leak_default (x) VALUES (1)", unsafe},
      {"CREATE TABLE leak_generated (x, p AS (fts3_tokenizer('simple')))", false,
       "SELECT p FROM leak_generated",
       "error returned from database: (code: 1) no such table: leak_generated"},
      {"CREATE TABLE leak_check (x CHECK (fts3_tokenizer('simple') IS NULL))", false,
       "INSERT INTO leak_check (x) VALUES (1)",
       "error returned from database: (code: 1) no such table: leak_check"},
  };
  for (const auto& o : objects) {
    SCOPED_TRACE(o.create);
    auto made = sql_execute(kUrl, o.create, json::array());
    EXPECT_EQ(made ? "made" : made.error(), o.created ? "made" : refused);
    auto used = sql_execute(kUrl, o.use, json::array());
    ASSERT_FALSE(used) << o.use;
    EXPECT_EQ(used.error(), o.used) << o.use;
  }
  Raw raw(db_file());
  EXPECT_EQ(raw.one("SELECT count(*) FROM sink"), "0");
  EXPECT_EQ(raw.one("SELECT count(*) FROM decks"), "0");
  EXPECT_EQ(raw.one("SELECT count(*) FROM leak_default"), "0");
}

// A few pragmas set globals of the library, not of the connection: where every connection of
// the process makes its temporary files, and how much memory all of them may take.
TEST_F(SqlPlugin, StatementsCannotSetTheDatabaseLibrarysGlobals) {
  load_ok();
  const std::string folder = (root / "elsewhere").string();
  fs::create_directories(folder);
  auto refused = [](const std::string& pragma) {
    return "PRAGMA " + pragma +
           " cannot be used: it acts on the database library for the whole program, outside the "
           "loaded database";
  };
  // The library takes the first of them from any statement on a plain connection.
  {
    Raw raw(db_file());
    raw.exec("PRAGMA temp_store_directory = '" + folder + "'");
    EXPECT_EQ(raw.one("PRAGMA temp_store_directory"), folder);
    raw.exec("PRAGMA temp_store_directory = ''");
  }
  ASSERT_EQ(sqlite3_temp_directory, nullptr);
  const sqlite3_int64 soft = sqlite3_soft_heap_limit64(-1), hard = sqlite3_hard_heap_limit64(-1);
  struct Case {
    std::string sql;
    const char* pragma;
  } cases[] = {
      {"PRAGMA temp_store_directory = '" + folder + "'", "temp_store_directory"},
      {"PRAGMA main.TEMP_STORE_DIRECTORY('" + folder + "')", "temp_store_directory"},
      {"PRAGMA temp_store_directory", "temp_store_directory"},
      {"SELECT 1 AS n; PRAGMA temp_store_directory = '" + folder + "'", "temp_store_directory"},
      {"PRAGMA data_store_directory = '" + folder + "'", "data_store_directory"},
      {"PRAGMA soft_heap_limit = 1", "soft_heap_limit"},
      {"PRAGMA Hard_Heap_Limit = 1", "hard_heap_limit"},
  };
  for (const auto& c : cases) {
    expect_refused(c.sql, json::array(), refused(c.pragma));
    EXPECT_EQ(sqlite3_temp_directory, nullptr);
    EXPECT_EQ(sqlite3_soft_heap_limit64(-1), soft);
    EXPECT_EQ(sqlite3_hard_heap_limit64(-1), hard);
  }
  // The connection's own pragmas stay open to pages.
  exec_ok("PRAGMA temp_store = MEMORY");
  auto fk = sql_select(kUrl, "PRAGMA foreign_keys", json::array());
  ASSERT_TRUE(fk) << fk.error();
  EXPECT_EQ(*fk, json::array({{{"foreign_keys", 1}}}));
}

// load_extension would run any library's code inside the program: however a statement reaches
// it, it is refused by name, whether or not the connection lets extensions load.
TEST_F(SqlPlugin, StatementsCannotLoadLibraries) {
  load_ok();
  const std::string refused =
      "load_extension cannot be called: it would run a library's code inside the program";
  exec_ok("CREATE TABLE sink (p)");
  const std::string library = (root / "library.so").string();
  std::ofstream(library) << "not a library";
  struct Case {
    std::string sql;
    json values;
  } cases[] = {
      {"SELECT load_extension($1) AS p", json::array({library})},
      {"SELECT LOAD_EXTENSION($1, 'sqlite3_extension_init') AS p", json::array({library})},
      {"SELECT (SELECT load_extension('" + library + "')) AS p", json::array()},
      {"SELECT 1 AS n; SELECT load_extension($1) AS p", json::array({library})},
      {"INSERT INTO sink VALUES (load_extension($1))", json::array({library})},
      // Through a trigger: SQLite takes it when it is made, the refusal comes where it would run.
      {"INSERT INTO decks (id, name) VALUES ('d', 'x')", json::array()},
  };
  exec_ok("CREATE TRIGGER load_trigger AFTER INSERT ON decks BEGIN "
          "INSERT INTO sink VALUES (load_extension('" + library + "')); END");
  for (const auto& c : cases) expect_refused(c.sql, c.values, refused);
  Raw raw(db_file());
  EXPECT_EQ(raw.one("SELECT count(*) FROM sink"), "0");
  EXPECT_EQ(raw.one("SELECT count(*) FROM decks"), "0");
}

TEST_F(SqlPlugin, ParameterNamesPastTheValuesOrMalformedAreNamedInTheError) {
  load_ok();
  auto past = [](const std::string& name, size_t given) {
    return "wrong number of parameters: parameter " + name + " requested but " +
           std::to_string(given) + " values given";
  };
  struct Case {
    const char* sql;
    json values;
    std::string message;
  } cases[] = {
      {"SELECT $99999999999999999999 AS v", json::array({"first"}), past("$99999999999999999999", 1)},
      {"SELECT ?32766 AS v", json::array({"first"}), past("?32766", 1)},
      {"SELECT $3 AS v", json::array({1, 2}), past("$3", 2)},
      {"SELECT $0 AS v", json::array({1}), past("$0", 1)},
      {"SELECT ?, ? AS v", json::array({1}), past("$2", 1)},
      {"SELECT ?, ?5 AS v", json::array(), past("?5", 0)},
      {"SELECT $1x AS v", json::array({1}),
       "malformed parameter $1x: a number after $ or ? names a value by its position"},
      {"SELECT $1::text AS v", json::array({1}),
       "malformed parameter $1::text: a number after $ or ? names a value by its position"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = sql_select(kUrl, c.sql, c.values);
    ASSERT_FALSE(r) << r->dump();
    EXPECT_EQ(r.error(), c.message);
  }
  // SQLite itself refuses a "?" number past its own limit, before any value is looked at.
  auto huge = sql_select(kUrl, "SELECT ?99999999999999999999 AS v", json::array({"first"}));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().rfind("error returned from database: (code: 1) variable number must be between ?1 and ?", 0), 0u)
      << huge.error();
  // Numbered "?" parameters, and a plain "?" beside one, take the values they name.
  auto numbered = sql_select(kUrl, "SELECT ?, ?3 AS c, ?1 AS a", json::array({"one", "two", "three"}));
  ASSERT_TRUE(numbered) << numbered.error();
  EXPECT_EQ((*numbered)[0]["c"], "three");
  EXPECT_EQ((*numbered)[0]["a"], "one");
  EXPECT_EQ((*numbered)[0]["?"], "one");
}

TEST_F(SqlPlugin, StatementsInsideACallOfSeveralCannotEndItsTransaction) {
  load_ok();
  const std::string tail =
      " cannot stand in a call of several statements: the call runs as one transaction, which "
      "only the call itself ends";
  struct Case {
    const char* sql;
    const char* refused;
  } cases[] = {
      {"INSERT INTO decks (id, name) VALUES ('a', 'x'); COMMIT; INSERT INTO decks (id, name) VALUES ('b', NULL)",
       "COMMIT"},
      {"INSERT INTO decks (id, name) VALUES ('a', 'x'); END; INSERT INTO decks (id, name) VALUES ('b', 'y')",
       "COMMIT"},
      {"BEGIN; INSERT INTO decks (id, name) VALUES ('a', 'x')", "BEGIN"},
      {"INSERT INTO decks (id, name) VALUES ('a', 'x'); ROLLBACK", "ROLLBACK"},
      {"SAVEPOINT s; INSERT INTO decks (id, name) VALUES ('a', 'x'); RELEASE s", "SAVEPOINT"},
      {"INSERT INTO decks (id, name) VALUES ('a', 'x'); RELEASE s", "RELEASE"},
      {"INSERT INTO decks (id, name) VALUES ('a', 'x'); ROLLBACK TO s", "ROLLBACK TO"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = sql_execute(kUrl, c.sql, json::array());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.refused + tail);
    // Nothing of the call is kept, and no transaction is left open behind it.
    Raw raw(db_file());
    EXPECT_EQ(raw.one("SELECT count(*) FROM decks"), "0");
  }
  // One statement alone is the page's own business, as before.
  exec_ok("BEGIN");
  exec_ok("INSERT INTO decks (id, name) VALUES ('alone', 'x')");
  Raw raw(db_file());
  EXPECT_EQ(raw.one("SELECT count(*) FROM decks"), "1");
}

// --- values in, rows out --------------------------------------------------------------------

TEST_F(SqlPlugin, BoundObjectsAndArraysKeepTheirKeyOrderAsText) {
  load_ok();
  auto bound = ordered_json::parse(R"({"z":1,"a":{"y":[3,{"k":null,"b":true}],"b":"x"},"m":2.5})");
  auto list = ordered_json::parse(R"([{"z":1,"a":2},"s"])");
  auto r = sql_select(kUrl, "SELECT $1 AS o, $2 AS l", ordered_json::array({bound, list}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)[0]["o"], R"({"z":1,"a":{"y":[3,{"k":null,"b":true}],"b":"x"},"m":2.5})");
  EXPECT_EQ((*r)[0]["l"], R"([{"z":1,"a":2},"s"])");
  // Through the command, as the page sends it.
  auto text = select_text("SELECT $1 AS o", qrv::shell::json::array({bound}));
  EXPECT_EQ(text, R"([{"o":"{\"z\":1,\"a\":{\"y\":[3,{\"k\":null,\"b\":true}],\"b\":\"x\"},\"m\":2.5}"}])");
}

TEST_F(SqlPlugin, RowsReachThePageAsJsonTextInColumnOrder) {
  load_ok();
  struct Case {
    const char* sql;
    const char* text;
  } cases[] = {
      {"SELECT 'two' AS b, 'one' AS a, NULL AS n", R"([{"b":"two","a":"one","n":null}])"},
      {"SELECT 1 AS x UNION ALL SELECT 2", R"([{"x":1},{"x":2}])"},
      {"SELECT 1 AS x WHERE 0", "[]"},
      {"SELECT 'q\"b\\' || char(10, 9, 1, 31) || '猫/' AS t", "[{\"t\":\"q\\\"b\\\\\\n\\t\\u0001\\u001f\\u732b/\"}]"},
      // Text goes out as ASCII alone: two-, three- and four-byte characters (the last as a
      // surrogate pair), in values and in column names.
      {"SELECT 'é猫😀' AS \"名\"", R"([{"\u540d":"\u00e9\u732b\ud83d\ude00"}])"},
      {"SELECT CAST(x'41ff42' AS TEXT) AS broken", R"([{"broken":"A\ufffdB"}])"},
      {"SELECT 3.0 AS whole, 2.5 AS half, -1e300 AS big, 9e999 AS inf", R"([{"whole":3.0,"half":2.5,"big":-1e+300,"inf":null}])"},
      {"SELECT 9223372036854775807 AS max, -9223372036854775808 AS min", R"([{"max":9223372036854775807,"min":-9223372036854775808}])"},
      {"SELECT x'00ff10' AS bytes, x'' AS none", R"([{"bytes":[0,255,16],"none":[]}])"},
      {"SELECT 1 AS \"we\"\"ird\"", R"([{"we\"ird":1}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(select_text(c.sql, qrv::shell::json::array()), c.text);
    // The blocking form gives the same rows as values.
    auto rows = sql_select(kUrl, c.sql, json::array());
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(*rows, json::parse(c.text));
  }
}

// Long replies are written into buffers that earlier replies gave back: a later, shorter reply
// must carry nothing of the longer one before it.
TEST_F(SqlPlugin, RepliesInGivenBackBuffersCarryOnlyTheirOwnRows) {
  load_ok();
  const char* query =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $1) SELECT i, $2 AS t FROM n";
  struct Case {
    int rows;
    const char* t;
    const char* escaped;
  } cases[] = {{3000, "猫が好き", "\\u732b\\u304c\\u597d\\u304d"}, {900, "x", "x"}, {2, "short", "short"},
               {3000, "猫が好き", "\\u732b\\u304c\\u597d\\u304d"}, {1, "one", "one"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + " rows");
    std::string want = "[";
    for (int i = 1; i <= c.rows; ++i)
      want += (i > 1 ? ",{\"i\":" : "{\"i\":") + std::to_string(i) + ",\"t\":\"" + c.escaped + "\"}";
    want += "]";
    std::string got = select_text(query, qrv::shell::json::array({c.rows, c.t}));
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << got.substr(0, 200);
    // As the bridge does once WebKit holds its copy.
    qrv::shell::give_back_reply_buffer(std::move(got));
  }
}

// --- the file's journal mode when creation is cut short ------------------------------------

TEST_F(SqlPlugin, FileLeftEmptyByACutShortCreationGetsWriteAheadLogging) {
  // What a kill between creating the file and setting its mode leaves behind.
  fs::create_directories(config);
  std::ofstream(db_file()).flush();
  ASSERT_EQ(fs::file_size(db_file()), 0u);
  load_ok();
  ASSERT_TRUE(sql_close(kUrl));
  Raw raw(db_file());
  EXPECT_EQ(raw.one("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(raw.one("SELECT count(*) FROM applied_migrations"), "1");
}

TEST_F(SqlPlugin, KilledWhileCreatingTheFileTheNextStartHasWriteAheadLogging) {
  for (int attempt = 0; attempt < 24; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    restart();
    fs::remove_all(config);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto r = sql_load(kUrl);
      _exit(r ? 0 : 1);
    }
    // Kill as soon as the file appears, or a little later, so that most tries land between
    // the file's creation and the end of the first load.
    auto delay = std::chrono::microseconds((attempt % 6) * 150);
    bool seen = false;
    for (int spin = 0; spin < 20'000'000 && !seen; ++spin) seen = fs::exists(db_file());
    if (seen) std::this_thread::sleep_for(delay);
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);

    restart();
    load_ok();
    ASSERT_TRUE(sql_close(kUrl));
    Raw raw(db_file());
    EXPECT_EQ(raw.one("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(raw.one("SELECT count(*) FROM applied_migrations"), "1");
  }
}

// --- a large reply --------------------------------------------------------------------------

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

TEST_F(SqlPlugin, LargeBlobReplyIsWrittenWholeAndItsMemoryGivenBack) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps freed blocks in its quarantine, so resident memory says nothing here.
  GTEST_SKIP() << "resident memory is not measurable under AddressSanitizer";
#endif
  load_ok();
  constexpr size_t kBytes = 20'000'000;
  // Warm up the allocator and the pool with a small reply first.
  EXPECT_EQ(select_text("SELECT zeroblob(3) AS b", qrv::shell::json::array()), R"([{"b":[0,0,0]}])");
  long before = resident_kib();
  {
    auto plugin = make_sql_plugin();
    std::promise<std::string> text;
    qrv::shell::Invocation inv;
    inv.command = "plugin:sql|select";
    inv.args = {{"db", kUrl}, {"query", "SELECT zeroblob(20000000) AS b"}, {"values", qrv::shell::json::array()}};
    inv.reply = [&text](qrv::Result<qrv::shell::json> r) {
      text.set_value(r ? "a value instead of text" : r.error());
    };
    inv.reply_json_text = [&text](std::string t) { text.set_value(std::move(t)); };
    auto got = text.get_future();
    for (auto& [name, handler] : plugin.commands)
      if (name == "select") handler(std::move(inv));
    std::string t = got.get();
    ASSERT_EQ(t.size(), 2 * kBytes + 9) << t.substr(0, 200);
    EXPECT_EQ(t.substr(0, 12), R"([{"b":[0,0,0)");
    EXPECT_EQ(t.substr(t.size() - 7), R"(,0,0]}])");
  }
  // The reply's tens of megabytes went back to the system with it.
  long after = resident_kib();
  EXPECT_LT(after - before, 64 * 1024) << "resident " << before << " KiB before, " << after << " after";
}

// The pool's own writers wait for each other's turn, not in SQLite's busy wait: that one polls,
// and a writer that lost every look for as long as it lasts failed as "database is locked"
// while the pool's other threads wrote on. Here one database thread writes for longer than the
// busy wait lasts; writes from other callers, queued meanwhile on the pool's other threads,
// wait their turn and succeed: a one-statement write, and a call of several statements, whose
// transaction takes the write lock at its start.
TEST_F(SqlPlugin, AWriteWaitsItsTurnBehindAnotherThreadsLongWrite) {
  load_ok();
  auto pool = detail::find_pool(kUrl);
  ASSERT_TRUE(pool);
  // The job's state lives on the heap: a bounded wait that fails returns from the test while the
  // job may still run on the pool's thread.
  struct LongWrite {
    qrv::test::Gate writing;
    std::promise<void> done;
  };
  auto lw = std::make_shared<LongWrite>();
  auto long_write = lw->done.get_future();
  ASSERT_TRUE(pool->submit([lw](sqlite3* conn, detail::MainThreadRun*) {
    {
      std::unique_lock<std::mutex> turn;
      if (detail::t_write_turn) turn = std::unique_lock(*detail::t_write_turn);
      sqlite3_exec(conn, "BEGIN IMMEDIATE; INSERT INTO settings (key, value) VALUES ('long', '1')", nullptr,
                   nullptr, nullptr);
      lw->writing.release();
      std::this_thread::sleep_for(std::chrono::milliseconds(detail::kBusyTimeoutMs + 1500));
      sqlite3_exec(conn, "COMMIT", nullptr, nullptr, nullptr);
    }
    lw->done.set_value();
  }));
  ASSERT_TRUE(lw->writing.wait_for(std::chrono::seconds(10))) << "the long write never began";
  struct Case {
    const char* name;
    const char* sql;
  };
  const Case cases[] = {
      {"one statement", "INSERT INTO settings (key, value) VALUES ('after', '1')"},
      {"several statements",
       "INSERT INTO settings (key, value) VALUES ('both-1', '1'); "
       "INSERT INTO settings (key, value) VALUES ('both-2', '1')"},
  };
  std::vector<std::future<qrv::Result<std::pair<uint64_t, int64_t>>>> calls;
  for (const auto& c : cases)
    calls.push_back(std::async(std::launch::async, [sql = c.sql] { return sql_execute(kUrl, sql, json::array()); }));
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto r = calls[i].get();
    EXPECT_TRUE(r) << cases[i].name << ": " << r.error();
  }
  ASSERT_EQ(long_write.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the long write never ended";
  Raw raw(db_file());
  EXPECT_EQ(raw.one("SELECT key FROM settings ORDER BY rowid LIMIT 1"), "long");
  EXPECT_EQ(raw.one("SELECT group_concat(key) FROM (SELECT key FROM settings ORDER BY key)"),
            "after,both-1,both-2,long");
}

// --- the exit's SQL stage -------------------------------------------------------------------
// ctest runs each test in a process of its own, and the exit runs once per process.

// run_exit_hooks on a thread of its own, so that a fault that holds it fails the test instead of
// hanging it.
std::future<void> start_exit() { return std::async(std::launch::async, qrv::platform::run_exit_hooks); }

// An opening under way when the stage that closes the databases begins, held at one moment of
// it: the stage waits for it, the opening is refused (or fails) and closes what it opened, and
// once the exit is done no thread of ours is left and the file is at rest with its rows.
struct CaughtOpening {
  const char* name;
  // Held once its pool's threads have started and before the owner holds the pool; otherwise
  // after its migration, before the load keeps the pool for its URL.
  bool inside_the_opening;
  // A bare opening of a file that is not there: it fails once let go, and no lease ends it.
  bool of_a_missing_file;
  const char* ends_with;
};

void PrintTo(const CaughtOpening& c, std::ostream* os) { *os << c.name; }

class SqlPluginExit : public SqlPlugin, public ::testing::WithParamInterface<CaughtOpening> {};

TEST_P(SqlPluginExit, AnOpeningUnderWayIsWaitedForAndLeavesNoThread) {
  const CaughtOpening& c = GetParam();
  load_ok();
  exec_ok("INSERT INTO settings (key, value) VALUES ('kept', '1')");
  // The stage's own deadline would otherwise end the exit while the opening is held.
  qrv::platform::set_exit_stage_deadline(qrv::platform::ExitStage::sql, std::chrono::seconds(20));
  qrv::test::Gate entered, held;
  std::atomic<int> calls{0};
  auto hold = [&] {
    if (calls++ != 0) return;
    entered.release();
    held.wait();
  };
  const std::string missing = (root / "missing" / "gone.db").string();
  std::future<std::string> caught;
  std::future<void> exit;
  // Whichever way the test ends, the held opening goes on and both threads end before the seams,
  // which point into this frame, are forgotten.
  AtScopeExit let_go{[&] {
    held.release();
    ends_within_a_minute(caught, "the held opening");
    ends_within_a_minute(exit, "the exit");
    detail::set_open_seam_for_tests({});
    set_load_seam_for_tests({});
  }};
  if (c.inside_the_opening) detail::set_open_seam_for_tests(hold);
  else set_load_seam_for_tests(hold);
  caught = std::async(std::launch::async, [&c, &missing]() -> std::string {
    if (c.of_a_missing_file) {
      auto r = detail::open_pool(missing);
      return r ? "opened" : r.error();
    }
    auto r = sql_load(kUrl);
    return r ? "loaded" : r.error();
  });
  ASSERT_TRUE(entered.wait_for(kReachesItsGate)) << "the opening never reached its seam";
  // The first load's pool, and the caught one's unless its opening failed.
  EXPECT_EQ(running_sql_threads(), (c.of_a_missing_file ? 1 : 2) * detail::kPoolSize);
  exit = start_exit();
  // The stage has begun once a load is refused: until then another URL still loads.
  bool refused = false;
  for (int i = 0; i < 6000 && !refused; ++i) {
    auto probe = sql_load("sqlite:probe.db");
    refused = !probe && probe.error() == "the program is ending";
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(refused) << "no load was refused in the minute after the exit began";
  // Once the stage is past the opening, the exit ends within milliseconds.
  bool ended_while_held = exit.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
  size_t threads_then = running_sql_threads();
  held.release();
  EXPECT_FALSE(ended_while_held) << "the exit ended while an opening was held, with " << threads_then
                                 << " database threads running";
  ASSERT_EQ(caught.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ASSERT_EQ(exit.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(caught.get(), c.ends_with);
  // The stage ended by itself, not by its deadline, and took every thread with it.
  std::string left;
  for (const auto& name : qrv::platform::running_owned_threads()) left += " [" + name + "]";
  EXPECT_EQ(left, "") << "threads left once the exit was done";
  // The last connection's close folded the write-ahead log back and removed it.
  EXPECT_FALSE(fs::exists(config / "quorvilanth.db-wal"));
  EXPECT_FALSE(fs::exists(config / "quorvilanth.db-shm"));
  EXPECT_FALSE(fs::exists(config / "probe.db-wal"));
  // Later loads create nothing, and the page's handle writes nowhere.
  auto late = sql_load("sqlite:late.db");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "the program is ending");
  EXPECT_FALSE(fs::exists(config / "late.db"));
  EXPECT_FALSE(sql_execute(kUrl, "INSERT INTO settings (key, value) VALUES ('lost', '1')", json::array()));
  Raw raw(db_file());
  EXPECT_EQ(raw.one("SELECT group_concat(key) FROM settings"), "kept");
}

INSTANTIATE_TEST_SUITE_P(
    Holds, SqlPluginExit,
    ::testing::Values(
        CaughtOpening{"ALoadHeldInsideItsOpeningOnceThePoolsThreadsRun", true, false, "the program is ending"},
        CaughtOpening{"ALoadHeldAfterItsMigrationBeforeItKeepsItsPool", false, false, "the program is ending"},
        CaughtOpening{"AnOpeningThatFailsOnceLetGo", true, true,
                      "error returned from database: (code: 14) unable to open database file"}),
    [](const ::testing::TestParamInfo<CaughtOpening>& info) { return std::string(info.param.name); });

// A second load of a URL replaces its pool while the first pool's thread is still at a job (the
// other window's statement): the stage right after it waits for that thread too.
TEST_F(SqlPlugin, TheExitRightAfterALoadReplacedAPoolLeavesNeitherPoolsThreads) {
  load_ok();
  auto first = detail::find_pool(kUrl);
  ASSERT_TRUE(first);
  qrv::test::Gate started;
  ASSERT_TRUE(first->submit([&started](sqlite3* conn, detail::MainThreadRun*) {
    started.release();
    // A statement that takes its time, on the connection it holds.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    sqlite3_exec(conn, "INSERT INTO settings (key, value) VALUES ('late write', '1')", nullptr, nullptr,
                 nullptr);
  }));
  ASSERT_TRUE(started.wait_for(kReachesItsGate)) << "the pool never began the job";
  auto second = std::async(std::launch::async, [] { return sql_load(kUrl); });
  for (int i = 0; i < 60000 && detail::find_pool(kUrl) == first; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_NE(detail::find_pool(kUrl), first) << "the second load never replaced the pool";
  first.reset();
  auto exit = start_exit();
  ASSERT_EQ(exit.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(running_sql_threads(), 0u);
  ASSERT_EQ(second.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(second.get());
  EXPECT_FALSE(fs::exists(config / "quorvilanth.db-wal"));
  Raw raw(db_file());
  EXPECT_EQ(raw.one("SELECT count(*) FROM settings WHERE key = 'late write'"), "1");
}


// A load reads the schema through its pool's main-thread connection before it keeps the pool
// for its URL. The exit's stage, run while the load is held at that read, stops the pool's
// threads but leaves that connection open until the load is done with it: the load then ends
// with the program, and the stage with every connection closed.
TEST_F(SqlPlugin, TheExitClosesAPoolOnlyOnceItsLoadIsDoneReadingTheSchemaThroughIt) {
  qrv::test::Gate entered, held;
  std::future<qrv::Result<std::string>> caught;
  std::future<void> exit;
  AtScopeExit let_go{[&] {
    held.release();
    ends_within_a_minute(caught, "the held load");
    ends_within_a_minute(exit, "the exit");
    set_load_seam_for_tests({});
  }};
  set_load_seam_for_tests([&] {
    entered.release();
    held.wait();
  });
  caught = std::async(std::launch::async, [] { return sql_load(kUrl); });
  ASSERT_TRUE(entered.wait_for(kReachesItsGate)) << "the load never reached its seam";
  exit = start_exit();
  // The stage has stopped the pool's threads: all that is left of the pool is the connection
  // that the load is about to read through.
  for (int i = 0; i < 60000 && running_sql_threads() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(running_sql_threads(), 0u) << "the exit's stage never stopped the load's pool";
  EXPECT_EQ(exit.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
      << "the exit ended while a load still held its pool";
  held.release();
  ASSERT_EQ(caught.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ASSERT_EQ(exit.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto r = caught.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the program is ending");
  // The load's connection was the last one, and its close folded the write-ahead log back.
  EXPECT_FALSE(fs::exists(config / "quorvilanth.db-wal"));
  EXPECT_FALSE(fs::exists(config / "quorvilanth.db-shm"));
  Raw raw(db_file());
  EXPECT_EQ(raw.one("SELECT count(*) FROM applied_migrations WHERE success"), "1");
}

// A second load of a URL replaces its pool while a job of the first pool is still unanswered
// (the other window's statement): the load returns once that job is answered and the first
// pool's threads have ended, so only the new pool's threads are left.
TEST_F(SqlPlugin, ASecondLoadReturnsOnceTheReplacedPoolsJobsAreAnsweredAndItsThreadsEnded) {
  load_ok();
  auto first = detail::find_pool(kUrl);
  ASSERT_TRUE(first);
  // The job's own: it may run on after a failed test has returned.
  struct Held {
    qrv::test::Gate started, go;
    std::atomic<bool> answered{false};
  };
  auto held = std::make_shared<Held>();
  std::future<qrv::Result<std::string>> second;
  AtScopeExit let_go{[&] {
    held->go.release();
    ends_within_a_minute(second, "the second load");
  }};
  ASSERT_TRUE(first->submit([held](sqlite3*, detail::MainThreadRun*) {
    held->started.release();
    held->go.wait();
    held->answered = true;
  }));
  ASSERT_TRUE(held->started.wait_for(kReachesItsGate)) << "the pool never began the job";
  second = std::async(std::launch::async, [] { return sql_load(kUrl); });
  for (int i = 0; i < 60000 && detail::find_pool(kUrl) == first; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_NE(detail::find_pool(kUrl), first) << "the second load never replaced the pool";
  first.reset();
  bool returned_early = second.wait_for(std::chrono::milliseconds(200)) == std::future_status::ready;
  held->go.release();
  EXPECT_FALSE(returned_early) << "the second load returned while the replaced pool's job was unanswered";
  ASSERT_EQ(second.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  bool answered_at_return = held->answered;
  size_t threads_at_return = running_sql_threads();
  auto r = second.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(answered_at_return);
  EXPECT_EQ(threads_at_return, detail::kPoolSize);
}

// The exit's stage begins while one window's load migrates the file to a new version and the
// other's waits its turn to (another writer holds the file's write lock meanwhile). The
// migration then fails, and the waiting load comes to its own with its pool already closed,
// which refuses the migration: each load says the program is ending, not that the database
// was never loaded or what the cut-short migration ran into.
TEST_F(SqlPlugin, LoadsWhoseMigrationTheExitCutsShortSayTheProgramIsEnding) {
  load_ok();
  ASSERT_TRUE(sql_close(kUrl));
  qrv::platform::set_exit_stage_deadline(qrv::platform::ExitStage::sql, std::chrono::seconds(20));
  auto migrations = card_database_migrations();
  migrations.push_back({2, "taken", "CREATE TABLE taken (x);", MigrationKind::Up});
  declare_migrations(kUrl, migrations);
  Raw writer(db_file());
  writer.exec("BEGIN IMMEDIATE; CREATE TABLE taken (x)");
  std::future<qrv::Result<std::string>> loads[2];
  for (auto& load : loads) load = std::async(std::launch::async, [] { return sql_load(kUrl); });
  // Both have opened their pools: one is at its migration, the other waits for it.
  for (int i = 0; i < 60000 && running_sql_threads() < 2 * detail::kPoolSize; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(running_sql_threads(), 2 * detail::kPoolSize) << "the two loads never opened their pools";
  auto exit = start_exit();
  for (int i = 0; i < 60000 && !detail::pools_ending(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(detail::pools_ending()) << "the exit's SQL stage never began";
  writer.exec("COMMIT");
  for (auto& load : loads) {
    ASSERT_EQ(load.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto r = load.get();
    EXPECT_EQ(r ? "loaded " + *r : r.error(), "the program is ending");
  }
  ASSERT_EQ(exit.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(running_sql_threads(), 0u);
  EXPECT_EQ(writer.one("SELECT group_concat(version) FROM applied_migrations"), "1");
}

}  // namespace
