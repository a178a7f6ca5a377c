// Running page statements on one connection: parameter binding, rows as JSON objects, and the
// one-transaction rule for a call that holds several statements.
#include <cctype>
#include <charconv>
#include <limits>

#include "common/strings.hpp"
#include "sqlplugin/internal.hpp"

namespace qrv::sql::detail {
namespace {

// Frees a statement on every path out of a loop iteration.
struct StmtGuard {
  sqlite3_stmt* st = nullptr;
  ~StmtGuard() { sqlite3_finalize(st); }
};

// True when nothing but white space, comments and empty statements is left: then the call
// holds one statement and needs no transaction of its own.
bool only_trivia(std::string_view s) {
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
      return false;
    }
  }
  return true;
}

// "$7" and "?7" name the seventh value; any other parameter takes the value of its position.
size_t value_index(sqlite3_stmt* st, int position) {
  const char* name = sqlite3_bind_parameter_name(st, position);
  if (name && (name[0] == '$' || name[0] == '?') && name[1] != '\0') {
    std::string_view digits(name + 1);
    size_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec == std::errc() && end == digits.data() + digits.size()) return n;
  }
  return static_cast<size_t>(position);
}

VoidResult bind_values(sqlite3* db, sqlite3_stmt* st, const json& values) {
  int count = sqlite3_bind_parameter_count(st);
  for (int p = 1; p <= count; ++p) {
    size_t k = value_index(st, p);
    if (k == 0 || k > values.size())
      return fail("wrong number of parameters: parameter $" + std::to_string(k) + " requested but " +
                  std::to_string(values.size()) + " values given");
    const json& v = values[k - 1];
    int rc;
    switch (v.type()) {
      case json::value_t::null:
        rc = sqlite3_bind_null(st, p);
        break;
      case json::value_t::boolean:
        rc = sqlite3_bind_int64(st, p, v.get<bool>() ? 1 : 0);
        break;
      case json::value_t::number_integer:
        rc = sqlite3_bind_int64(st, p, v.get<int64_t>());
        break;
      case json::value_t::number_unsigned: {
        uint64_t u = v.get<uint64_t>();
        rc = u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                 ? sqlite3_bind_int64(st, p, static_cast<int64_t>(u))
                 : sqlite3_bind_double(st, p, static_cast<double>(u));
        break;
      }
      case json::value_t::number_float:
        rc = sqlite3_bind_double(st, p, v.get<double>());
        break;
      case json::value_t::string: {
        const auto& s = v.get_ref<const std::string&>();
        rc = sqlite3_bind_text64(st, p, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      }
      default: {
        std::string s = v.dump();
        rc = sqlite3_bind_text64(st, p, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      }
    }
    if (rc != SQLITE_OK) return fail(database_error(db));
  }
  return {};
}

json column_value(sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER:
      return json(static_cast<int64_t>(sqlite3_column_int64(st, i)));
    case SQLITE_FLOAT:
      return json(sqlite3_column_double(st, i));
    case SQLITE_TEXT: {
      auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      std::string_view text(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st, i)));
      // The reply is JSON text, which cannot carry broken UTF-8.
      return json(is_valid_utf8(text) ? std::string(text) : to_valid_utf8(text));
    }
    case SQLITE_BLOB: {
      auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(st, i));
      int n = sqlite3_column_bytes(st, i);
      json bytes = json::array();
      for (int b = 0; b < n; ++b) bytes.push_back(p[b]);
      return bytes;
    }
    default:
      return json(nullptr);
  }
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
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string err = db ? database_error(db) : "error returned from database: (code: 7) out of memory";
    sqlite3_close_v2(db);
    return fail(err);
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  if (auto r = exec(db, "PRAGMA foreign_keys = ON"); !r) {
    sqlite3_close_v2(db);
    return fail(r.error());
  }
  return db;
}

Result<Outcome> run_statements(sqlite3* db, std::string_view sql, const json& values,
                               bool collect_rows) {
  Outcome out;
  bool in_own_transaction = false;
  auto abandon = [&](std::string err) -> Result<Outcome> {
    // Some errors end the transaction themselves; a second ROLLBACK would only add noise.
    if (in_own_transaction && !sqlite3_get_autocommit(db))
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return fail(std::move(err));
  };

  const char* cursor = sql.data();
  const char* end = sql.data() + sql.size();
  bool first = true;
  while (cursor < end) {
    StmtGuard g;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db, cursor, static_cast<int>(end - cursor), &g.st, &tail) != SQLITE_OK)
      return abandon(database_error(db));
    // SQLite stops reading at a NUL byte; what follows it is not SQL.
    if (!g.st && tail == cursor) break;
    cursor = tail;
    if (!g.st) continue;  // only white space or a comment

    if (first) {
      first = false;
      // IMMEDIATE takes the write lock at once: a deferred transaction that read first could
      // not upgrade once another window had written, and would fail without waiting.
      if (!only_trivia(std::string_view(cursor, static_cast<size_t>(end - cursor))) &&
          sqlite3_get_autocommit(db)) {
        if (auto r = exec(db, "BEGIN IMMEDIATE"); !r) return fail(r.error());
        in_own_transaction = true;
      }
    }

    if (auto r = bind_values(db, g.st, values); !r) return abandon(r.error());
    sqlite3_int64 before = sqlite3_total_changes64(db);
    int rc;
    while ((rc = sqlite3_step(g.st)) == SQLITE_ROW) {
      if (!collect_rows) continue;
      int n = sqlite3_column_count(g.st);
      json row = json::object();
      for (int i = 0; i < n; ++i) {
        const char* name = sqlite3_column_name(g.st, i);
        row[name ? name : ""] = column_value(g.st, i);
      }
      out.rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) return abandon(database_error(db));
    out.rows_affected += static_cast<uint64_t>(sqlite3_total_changes64(db) - before);
  }

  if (in_own_transaction) {
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
      return abandon(database_error(db));
  }
  out.last_insert_id = sqlite3_last_insert_rowid(db);
  return out;
}

}  // namespace qrv::sql::detail
