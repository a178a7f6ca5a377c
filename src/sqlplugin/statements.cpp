// Running page statements on one connection: parameter binding, rows written straight into
// JSON text, the one-transaction rule for a call that holds several statements, and the
// authorizer that keeps statements inside the card database.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>

#include <time.h>

#include "common/strings.hpp"
#include "shell/reply_buffers.hpp"
#include "sqlplugin/internal.hpp"

namespace qrv::sql::detail {
namespace {

// Frees a statement on every path out of a loop iteration.
struct StmtGuard {
  sqlite3_stmt* st = nullptr;
  ~StmtGuard() { sqlite3_finalize(st); }
};

// Where the first thing other than white space, comments and empty statements starts.
size_t skip_trivia(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (std::isspace(c) || c == ';') {
      ++i;
    } else if (s.compare(i, 2, "--") == 0) {
      size_t nl = s.find('\n', i);
      i = nl == std::string_view::npos ? s.size() : nl + 1;
    } else if (s.compare(i, 2, "/*") == 0) {
      size_t end = s.find("*/", i + 2);
      i = end == std::string_view::npos ? s.size() : end + 2;
    } else {
      break;
    }
  }
  return i;
}

// True when nothing but white space, comments and empty statements is left: then the call
// holds one statement and needs no transaction of its own.
bool only_trivia(std::string_view s) { return skip_trivia(s) == s.size(); }

// True when the text starts as a query (SELECT, WITH or VALUES). Anything else may act while it
// is prepared, before it runs: a pragma that sets something does it then, and some of them do
// nothing inside a transaction; BEGIN, COMMIT and their kin are about transactions.
bool starts_as_query(std::string_view s) {
  size_t i = skip_trivia(s);
  size_t j = i;
  while (j < s.size() && std::isalpha(static_cast<unsigned char>(s[j]))) ++j;
  const std::string word = to_lower_ascii(s.substr(i, j - i));
  return word == "select" || word == "with" || word == "values";
}

// --- the authorizer ------------------------------------------------------------------------

// What the authorizer needs to know about the statement being prepared on this thread. Each
// connection is used by one thread at a time, so the state lives with the thread.
struct AuthState {
  bool preparing = false;
  bool in_call_of_several = false;
  std::string refusal;  // set when the authorizer denied something
};
thread_local AuthState t_auth;
}  // namespace
thread_local std::mutex* t_write_turn = nullptr;
namespace {

// Statements reach only the database the connection opened: an ATTACH (and VACUUM INTO, which
// SQLite runs as an ATTACH of its target) could write a copy of the cards anywhere the user can.
// Plain VACUUM attaches the empty name, SQLite's private temporary file, and stays allowed.
// Inside a call of several statements, which runs as one transaction of ours, a statement of
// its own cannot begin, end or split that transaction.
// A few pragmas set the library's globals rather than the connection's: where every
// connection of the program makes its temporary files, and how much memory all of them may
// take. A page's statement sets none of them, whether it names a value or only reads one.
// fts3_tokenizer('simple') answers with the address of the tokenizer's code inside the SQLite
// library, which tells a page where the library lies in memory (and its two-argument form,
// where enabled, takes such an address back): no statement may call it. load_extension would
// run the code of any library on the disk inside the program; it stays refused by name, not
// only by extension loading being off.
int authorize(void*, int action, const char* a, const char* b, const char*, const char*) {
  // A filename that is not a literal reaches the authorizer as null, and is refused too.
  if (action == SQLITE_ATTACH && !(a && *a == '\0')) {
    t_auth.refusal = "ATTACH and VACUUM INTO cannot name a file: statements work on the loaded "
                     "database only";
    return SQLITE_DENY;
  }
  if (action == SQLITE_PRAGMA && a) {
    for (const char* global : {"temp_store_directory", "data_store_directory", "soft_heap_limit",
                               "hard_heap_limit"})
      if (sqlite3_stricmp(a, global) == 0) {
        t_auth.refusal = "PRAGMA " + to_lower_ascii(a) +
                         " cannot be used: it acts on the database library for the whole "
                         "program, outside the loaded database";
        return SQLITE_DENY;
      }
  }
  if (action == SQLITE_FUNCTION && b && sqlite3_stricmp(b, "fts3_tokenizer") == 0) {
    t_auth.refusal = "fts3_tokenizer cannot be called: it hands out addresses inside the database "
                     "library";
    return SQLITE_DENY;
  }
  if (action == SQLITE_FUNCTION && b && sqlite3_stricmp(b, "load_extension") == 0) {
    t_auth.refusal = "load_extension cannot be called: it would run a library's code inside the "
                     "program";
    return SQLITE_DENY;
  }
  if (t_auth.preparing && t_auth.in_call_of_several &&
      (action == SQLITE_TRANSACTION || action == SQLITE_SAVEPOINT)) {
    std::string_view op(a ? a : "");
    std::string what(action == SQLITE_TRANSACTION ? op
                     : op == "BEGIN"              ? "SAVEPOINT"
                     : op == "RELEASE"            ? "RELEASE"
                                                  : "ROLLBACK TO");
    t_auth.refusal = what + " cannot stand in a call of several statements: the call runs as one "
                            "transaction, which only the call itself ends";
    return SQLITE_DENY;
  }
  return SQLITE_OK;
}

// The message of a failed prepare or step: our own reason where the authorizer refused.
// A denied function fails the prepare as a plain error, not as SQLITE_AUTH.
std::string statement_error(sqlite3* db) {
  int code = sqlite3_errcode(db) & 0xff;
  if ((code == SQLITE_AUTH || code == SQLITE_ERROR) && !t_auth.refusal.empty()) return t_auth.refusal;
  return database_error(db);
}

// --- parameters ----------------------------------------------------------------------------

// Where each parameter of a statement takes its value from.
struct Slot {
  size_t value = 0;  // 1-based index into the values; 0: the slot is left unbound
};

// "$7" and "?7" name the seventh value; a parameter without a number takes the value of its
// position. SQLite numbers a "?N" parameter N and leaves the positions it skipped nameless:
// those are no parameters of the text and stay unbound.
Result<std::vector<Slot>> parameter_slots(sqlite3_stmt* st, size_t given) {
  int count = sqlite3_bind_parameter_count(st);
  std::vector<Slot> slots(static_cast<size_t>(count));
  // The highest position a "?N" parameter holds: nameless positions below it may be skipped ones.
  int highest_numbered_q = 0;
  for (int p = 1; p <= count; ++p) {
    const char* name = sqlite3_bind_parameter_name(st, p);
    if (name && name[0] == '?') highest_numbered_q = p;
  }
  auto too_few = [given](const std::string& name) {
    return "wrong number of parameters: parameter " + name + " requested but " +
           std::to_string(given) + " values given";
  };
  for (int p = 1; p <= count; ++p) {
    const char* name = sqlite3_bind_parameter_name(st, p);
    size_t k = static_cast<size_t>(p);
    if (!name) {
      if (k > given) {
        if (p < highest_numbered_q) continue;  // a gap, or a plain "?" whose "?N" fails below
        return fail(too_few("$" + std::to_string(k)));
      }
    } else if ((name[0] == '$' || name[0] == '?') && std::isdigit(static_cast<unsigned char>(name[1]))) {
      std::string_view digits(name + 1);
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), k);
      if (end != digits.data() + digits.size() && ec != std::errc::result_out_of_range)
        return fail(std::string("malformed parameter ") + name +
                    ": a number after $ or ? names a value by its position");
      if (ec == std::errc::result_out_of_range || k == 0 || k > given) return fail(too_few(name));
    } else if (k > given) {
      return fail(too_few(name));
    }
    slots[static_cast<size_t>(p - 1)].value = k;
  }
  return slots;
}

VoidResult bind_values(sqlite3* db, sqlite3_stmt* st, const ordered_json& values) {
  auto slots = parameter_slots(st, values.size());
  if (!slots) return fail(slots.error());
  for (size_t i = 0; i < slots->size(); ++i) {
    size_t k = (*slots)[i].value;
    if (k == 0) continue;
    int p = static_cast<int>(i + 1);
    const ordered_json& v = values[k - 1];
    int rc;
    switch (v.type()) {
      case ordered_json::value_t::null:
        rc = sqlite3_bind_null(st, p);
        break;
      case ordered_json::value_t::boolean:
        rc = sqlite3_bind_int64(st, p, v.get<bool>() ? 1 : 0);
        break;
      case ordered_json::value_t::number_integer:
        rc = sqlite3_bind_int64(st, p, v.get<int64_t>());
        break;
      case ordered_json::value_t::number_unsigned: {
        uint64_t u = v.get<uint64_t>();
        rc = u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                 ? sqlite3_bind_int64(st, p, static_cast<int64_t>(u))
                 : sqlite3_bind_double(st, p, static_cast<double>(u));
        break;
      }
      case ordered_json::value_t::number_float:
        rc = sqlite3_bind_double(st, p, v.get<double>());
        break;
      case ordered_json::value_t::string: {
        const auto& s = v.get_ref<const std::string&>();
        rc = sqlite3_bind_text64(st, p, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      }
      default: {
        // Objects and arrays as their JSON text, keys in the order the page wrote them.
        std::string s = v.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
        rc = sqlite3_bind_text64(st, p, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      }
    }
    if (rc != SQLITE_OK) return fail(database_error(db));
  }
  return {};
}

// --- rows as JSON text -------------------------------------------------------------------

// Appends `s` (valid UTF-8) as a JSON string of ASCII alone: every other character is written
// as \uXXXX (a surrogate pair above U+FFFF). WebKit keeps an all-ASCII reply one byte a
// character on its way into the page, where one non-ASCII character anywhere makes the whole
// text UTF-16, twice the bytes at every copy: a fifth to a quarter of a long select's time.
void append_json_string(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  const auto escape_unit = [&out](uint32_t u) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(u >> shift) & 15]);
  };
  out.push_back('"');
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    if (c >= 0x80) {
      char32_t cp;
      size_t len = utf8_next(s, i, &cp);
      if (cp >= 0x10000) {
        cp -= 0x10000;
        escape_unit(0xD800 + (cp >> 10));
        escape_unit(0xDC00 + (cp & 0x3FF));
      } else {
        escape_unit(cp);
      }
      i += len - 1;
      run = i + 1;
      continue;
    }
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        escape_unit(c);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void append_number(std::string& out, int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void append_number(std::string& out, double v) {
  // JSON has no infinity; SQLite turns NaN into NULL itself.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string_view text(buf, static_cast<size_t>(end - buf));
  out += text;
  // A whole REAL keeps reading as a floating-point number.
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

// The bytes of a blob as a JSON array of numbers, written without a value per byte in between.
void append_blob(std::string& out, const unsigned char* p, size_t n) {
  static const auto table = [] {
    std::array<std::string, 256> t;
    for (int b = 0; b < 256; ++b) t[static_cast<size_t>(b)] = std::to_string(b);
    return t;
  }();
  out.reserve(out.size() + n * 4 + 2);
  out.push_back('[');
  for (size_t i = 0; i < n; ++i) {
    if (i) out.push_back(',');
    out += table[p[i]];
  }
  out.push_back(']');
}

void append_column(std::string& out, sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER:
      append_number(out, static_cast<int64_t>(sqlite3_column_int64(st, i)));
      return;
    case SQLITE_FLOAT:
      append_number(out, sqlite3_column_double(st, i));
      return;
    case SQLITE_TEXT: {
      auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      std::string_view text(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st, i)));
      // The reply is JSON text, which cannot carry broken UTF-8.
      if (is_valid_utf8(text)) append_json_string(out, text);
      else append_json_string(out, to_valid_utf8(text));
      return;
    }
    case SQLITE_BLOB: {
      auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(st, i));
      append_blob(out, p, static_cast<size_t>(sqlite3_column_bytes(st, i)));
      return;
    }
    default:
      out += "null";
  }
}

// `"name":` for every column of the statement, written once per statement.
std::vector<std::string> column_keys(sqlite3_stmt* st) {
  std::vector<std::string> keys;
  int n = sqlite3_column_count(st);
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(st, i);
    std::string key;
    std::string_view raw(name ? name : "");
    append_json_string(key, is_valid_utf8(raw) ? std::string(raw) : to_valid_utf8(raw));
    key.push_back(':');
    keys.push_back(std::move(key));
  }
  return keys;
}

}  // namespace

std::string database_error(sqlite3* db) {
  return "error returned from database: (code: " + std::to_string(sqlite3_extended_errcode(db)) +
         ") " + sqlite3_errmsg(db);
}

VoidResult exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return fail(database_error(db));
  return {};
}

Result<sqlite3*> open_connection(const std::string& path, int flags) {
  // SQLite's memory statistics take one process-wide mutex on every allocation, which the pool's
  // threads then queue on; nothing here reads them.
  static std::once_flag configured;
  std::call_once(configured, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string err = db ? database_error(db) : "error returned from database: (code: 7) out of memory";
    sqlite3_close_v2(db);
    return fail(err);
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  sqlite3_set_authorizer(db, authorize, nullptr);
  if (auto r = exec(db, "PRAGMA foreign_keys = ON"); !r) {
    sqlite3_close_v2(db);
    return fail(r.error());
  }
  return db;
}

namespace {
std::chrono::nanoseconds thread_cpu_time() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// A lock held by another connection: on the main thread the call is not left to wait for it.
bool is_lock_wait(int rc) { return (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED; }
}  // namespace

MainThreadRun MainThreadRun::turn() { return {std::chrono::steady_clock::now(), thread_cpu_time()}; }

bool MainThreadRun::spent() const {
  if (std::chrono::steady_clock::now() - started < kMainThreadTurn) return false;
  return thread_cpu_time() - started_cpu >= kMainThreadTurn;
}

void end_shared_read(sqlite3* db, MainThreadRun& run) {
  if (!run.shared_read) return;
  run.shared_read = false;
  if (sqlite3_get_autocommit(db)) return;  // an error has ended it already
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
}

int main_thread_progress(void* run) {
  auto* r = static_cast<MainThreadRun*>(run);
  if (!r->spent()) return 0;
  r->out_of_time = true;
  return 1;
}

Result<Outcome> run_statements(sqlite3* db, std::string_view sql, const ordered_json& values,
                               bool collect_rows, MainThreadRun* limits) {
  Outcome out;
  auto decline = [&]() -> Result<Outcome> {
    t_auth = AuthState{};
    Outcome d;
    d.declined = true;
    return d;
  };
  if (collect_rows) {
    out.rows = shell::take_reply_buffer();
    out.rows.push_back('[');
  }
  bool any_row = false;
  bool in_own_transaction = false;
  // Taken before the first write and held to the end of the call, its commit included.
  std::unique_lock<std::mutex> write_turn;
  auto take_write_turn = [&] {
    if (t_write_turn && !write_turn.owns_lock()) write_turn = std::unique_lock(*t_write_turn);
  };
  t_auth = AuthState{};
  auto abandon = [&](std::string err) -> Result<Outcome> {
    // Some errors end the transaction themselves; a second ROLLBACK would only add noise.
    if (in_own_transaction && !sqlite3_get_autocommit(db))
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    t_auth = AuthState{};
    return fail(std::move(err));
  };
  auto prepare = [&](const char* from, const char* to, sqlite3_stmt** st, const char** tail) {
    t_auth.preparing = true;
    int rc = sqlite3_prepare_v2(db, from, static_cast<int>(to - from), st, tail);
    t_auth.preparing = false;
    return rc;
  };
  auto declines = [&](int rc) {
    return limits && (is_lock_wait(rc) || ((rc & 0xff) == SQLITE_INTERRUPT && limits->out_of_time));
  };

  // On the main thread a query joins the turn's shared read; anything else runs outside it.
  const bool shares_read = limits && starts_as_query(sql);
  if (limits && !shares_read) end_shared_read(db, *limits);

  const char* cursor = sql.data();
  const char* end = sql.data() + sql.size();
  bool first = true;
  while (cursor < end) {
    StmtGuard g;
    const char* start = cursor;
    const char* tail = nullptr;
    if (int rc = prepare(cursor, end, &g.st, &tail); rc != SQLITE_OK)
      return declines(rc) ? decline() : abandon(statement_error(db));
    // SQLite stops reading at a NUL byte; what follows it is not SQL.
    if (!g.st && tail == cursor) break;
    cursor = tail;
    if (!g.st) continue;  // only white space or a comment

    if (first) {
      first = false;
      if (!only_trivia(std::string_view(cursor, static_cast<size_t>(end - cursor)))) {
        if (limits) return decline();
        // The first statement was prepared before the call was known to hold several: prepare
        // it again under the rule for such calls.
        t_auth.in_call_of_several = true;
        sqlite3_finalize(g.st);
        g.st = nullptr;
        if (prepare(start, end, &g.st, &tail) != SQLITE_OK) return abandon(statement_error(db));
        // IMMEDIATE takes the write lock at once: a deferred transaction that read first could
        // not upgrade once another window had written, and would fail without waiting.
        if (sqlite3_get_autocommit(db)) {
          take_write_turn();
          if (auto r = exec(db, "BEGIN IMMEDIATE"); !r) return abandon(r.error());
          in_own_transaction = true;
        }
      }
    }

    if (limits && !sqlite3_stmt_readonly(g.st)) return decline();
    if (!sqlite3_stmt_readonly(g.st)) take_write_turn();
    if (shares_read && sqlite3_get_autocommit(db)) {
      // A deferred BEGIN takes no lock: the first read does, and a lock it would wait for
      // still declines the call.
      if (auto r = exec(db, "BEGIN"); !r) return abandon(r.error());
      limits->shared_read = true;
    }
    if (auto r = bind_values(db, g.st, values); !r) return abandon(r.error());
    sqlite3_int64 before = sqlite3_total_changes64(db);
    int rc;
    if (!collect_rows) {
      while ((rc = sqlite3_step(g.st)) == SQLITE_ROW) {
      }
    } else {
      std::vector<std::string> keys;
      while ((rc = sqlite3_step(g.st)) == SQLITE_ROW) {
        if (keys.empty()) keys = column_keys(g.st);
        out.rows += any_row ? ",{" : "{";
        any_row = true;
        for (size_t i = 0; i < keys.size(); ++i) {
          if (i) out.rows.push_back(',');
          out.rows += keys[i];
          append_column(out.rows, g.st, static_cast<int>(i));
        }
        out.rows.push_back('}');
      }
    }
    if (rc != SQLITE_DONE) return declines(rc) ? decline() : abandon(statement_error(db));
    out.rows_affected += static_cast<uint64_t>(sqlite3_total_changes64(db) - before);
  }

  if (in_own_transaction) {
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
      return abandon(database_error(db));
  }
  t_auth = AuthState{};
  if (collect_rows) out.rows.push_back(']');
  out.last_insert_id = sqlite3_last_insert_rowid(db);
  return out;
}

}  // namespace qrv::sql::detail
