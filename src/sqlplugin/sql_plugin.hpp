#pragma once
// The shell's SQL plugin: SQLite databases named by "sqlite:" URLs inside the configuration
// folder, versioned migrations applied on the first load of a URL, and the page commands
// "plugin:sql|load", "execute", "select" and "close".
//
// Threads: the blocking sql_* functions are for start-up code, tests and benchmarks (never the
// GTK main thread). The plugin handlers read their arguments on the main thread; loads run on
// the blocking pool and statements on the database threads of the URL's connection pool. The
// one exception is a select handed on inside the main loop: the main thread runs it itself on a
// connection of its own right after the message, when it is one statement that writes nothing
// and ends within the main thread's turn of a few milliseconds; otherwise a database thread
// runs it.
//
// Several statements in one execute (or select) call run in one transaction: either all of
// them take effect or none does. This is how a caller deletes rows that depend on each other
// without leaving half of them behind. A BEGIN, COMMIT, ROLLBACK, SAVEPOINT or RELEASE among
// them is refused, since it would end or split that transaction part-way.
//
// Statements cannot reach files other than the loaded database: ATTACH and VACUUM INTO are
// refused. Nor can they learn where the SQLite library lies in memory: fts3_tokenizer, which
// answers with addresses of its code, is refused.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "shell/shell.hpp"

namespace qrv::sql {

using json = nlohmann::json;
// Bound values keep the key order the page wrote when an object is stored as its text.
using ordered_json = nlohmann::ordered_json;

// Only Up migrations are applied; Down scripts are kept for completeness and never run.
enum class MigrationKind { Up, Down };

struct Migration {
  int64_t version = 0;
  std::string description;
  std::string sql;
  MigrationKind kind = MigrationKind::Up;
};

inline constexpr std::string_view kCardDatabaseUrl = "sqlite:quorvilanth.db";

// The card database's first migration. Every database that recorded version 1 holds the
// SHA-384 digest of this text, so it must never change by a single byte: a schema change is a
// new migration with the next version.
inline constexpr std::string_view kInitialSchemaSql = R"sql(
CREATE TABLE IF NOT EXISTS decks (
  id          TEXT PRIMARY KEY,
  name        TEXT NOT NULL,
  description TEXT,
  source_type TEXT,
  created_at  INTEGER DEFAULT (unixepoch())
);

CREATE TABLE IF NOT EXISTS cards (
  id                   TEXT PRIMARY KEY,
  deck_id              TEXT REFERENCES decks(id),

  -- Sentence fields
  sent_kanji           TEXT,
  sent_furigana        TEXT,
  sent_eng             TEXT,
  sent_audio           TEXT,

  -- Vocab fields (the target word)
  morph_focus          TEXT,
  vocab_kanji          TEXT,
  vocab_furigana       TEXT,
  vocab_pitch_pattern  TEXT,
  vocab_pitch_num      TEXT,
  vocab_def            TEXT,
  vocab_audio          TEXT,

  -- Context
  image_path           TEXT,
  notes                TEXT,
  make_production_card INTEGER DEFAULT 0,

  -- Source metadata
  source_type          TEXT,
  source_title         TEXT,
  source_timestamp     INTEGER,

  -- FSRS state (full ts-fsrs Card JSON blob)
  card_json            TEXT NOT NULL DEFAULT '{}',

  -- Metadata
  tags                 TEXT,
  language             TEXT DEFAULT 'ja',
  created_at           INTEGER DEFAULT (unixepoch()),
  updated_at           INTEGER DEFAULT (unixepoch())
);

CREATE TABLE IF NOT EXISTS review_log (
  id          TEXT PRIMARY KEY,
  card_id     TEXT REFERENCES cards(id),
  log_json    TEXT NOT NULL,
  reviewed_at INTEGER DEFAULT (unixepoch())
);

CREATE TABLE IF NOT EXISTS settings (
  key   TEXT PRIMARY KEY,
  value TEXT
);

CREATE INDEX IF NOT EXISTS idx_cards_deck ON cards(deck_id);
CREATE INDEX IF NOT EXISTS idx_cards_language ON cards(language);
CREATE INDEX IF NOT EXISTS idx_review_log_card ON review_log(card_id);
)sql";

// The card database's migration list: version 1, "initial_schema", the text above, Up.
std::vector<Migration> card_database_migrations();

// Registers the migrations that the first successful load of `url` in this process applies.
// Start-up calls this before the shell is built. A later call for the same URL replaces the
// list that is still waiting.
void declare_migrations(std::string url, std::vector<Migration> migrations);

// The file a "sqlite:" URL names: the text after the first ":" inside the configuration
// folder. Fails with "invalid connection url: {url}" for any other form, and when that text is
// not a plain file name (empty, ".", "..", or holding a "/" or a NUL), so no URL reaches a file
// outside the folder.
Result<std::filesystem::path> database_path(const std::string& url);
// database_path(url), then the companions SQLite keeps beside it: "-journal", "-wal", "-shm".
Result<std::vector<std::filesystem::path>> database_files(const std::string& url);

// --- Blocking bodies of the commands (not on the GTK main thread) --------------------------

// Creates the folder (0700) and the file (0600) when missing (a new file in write-ahead-log
// mode, also when an earlier creation was cut short and left a file that holds no database
// yet), opens the URL's connection pool (foreign keys on, 5 s busy wait), applies the
// migrations still registered for the URL and keeps the pool in place of an earlier one.
// Result: the URL, which is the handle of the other calls. A migration that failed stays registered, so every later
// load of the URL in the process runs it again and fails again while its cause remains.
Result<std::string> sql_load(const std::string& url);

// Values bind to $1..$n in order: strings as text, integers as integers, other numbers as
// reals, booleans as 0/1, null as NULL, arrays and objects as their JSON text. A "$N" or "?N"
// past the values, or one whose number is malformed, fails with a message that names it.
// Result: [rows affected, last insert id].
Result<std::pair<uint64_t, int64_t>> sql_execute(const std::string& db, const std::string& query,
                                                 const ordered_json& values);

// Result: a JSON array of row objects keyed by column name or alias; INTEGER and REAL values
// as numbers, TEXT as strings, NULL as null, BLOB as an array of byte values. The pages get
// the same rows as JSON text written straight from the statement.
Result<json> sql_select(const std::string& db, const std::string& query, const ordered_json& values);

// Closes one database, or every database when `db` is empty; waits until statements already
// queued have finished. Result: true.
Result<bool> sql_close(const std::optional<std::string>& db);

// --- Plugin --------------------------------------------------------------------------------

// The plugin with area "sql" and the commands "load" {db}, "execute" {db, query, values},
// "select" {db, query, values} and "close" {db?}. Each handler replies exactly once, from a
// database thread or the blocking pool.
shell::Plugin make_sql_plugin();

// Test hook: forgets the migration registry and closes every pool, as if the process had ended.
void reset_process_state_for_tests();
// Test hook: runs `seam` in every load that has opened (and migrated) its pool, right before it
// reads the schema through the pool's main-thread connection and keeps the pool for its URL (an
// empty function removes it). Thread rule: while no load runs.
void set_load_seam_for_tests(std::function<void()> seam);

}  // namespace qrv::sql
