// The SQL plugin's page commands: each handler reads its arguments on the GTK main thread and
// hands the work on to the blocking pool or to the URL's connection pool.
#include "sqlplugin/sql_plugin.hpp"

#include <malloc.h>

#include "common/args.hpp"
#include "platform/runtime.hpp"
#include "shell/main_thread.hpp"
#include "sqlplugin/internal.hpp"
#include "sqlplugin/pool.hpp"

namespace qrv::sql {
namespace {

// A reply this large (a select of many rows, or of a big blob) leaves tens of megabytes of
// freed heap behind; the process hands it back to the system instead of keeping it for good.
constexpr size_t kTrimAfterBytes = 8u << 20;

void give_memory_back() { malloc_trim(0); }

// --- argument reading ------------------------------------------------------------------------

// The bound values, read straight from the page's arguments, in the page's own JSON type: an
// object stored as text keeps its key order. The arguments are never copied whole.
Result<ordered_json> values_arg(const ArgReader& a) {
  auto list = a.opt_list("values");
  if (!list) return fail(list.error());
  ordered_json values = ordered_json::array();
  if (*list)
    for (const auto& v : **list) values.push_back(v);
  return values;
}

// --- handlers (GTK main thread: read the arguments, hand the work on) ----------------------

void handle_load(shell::Invocation inv) {
  auto url = ArgReader(inv.args, "load").text("db");
  if (!url) return inv.reply(fail(url.error()));
  platform::spawn_blocking([url = *url, reply = std::move(inv.reply)] {
    reply(platform::run_guarded([&]() -> Result<json> {
      auto loaded = sql_load(url);
      return loaded ? Result<json>(json(*loaded)) : fail(loaded.error());
    }));
  });
}

void handle_statements(shell::Invocation inv, const char* command, bool collect_rows) {
  ArgReader a(inv.args, command);
  auto db = a.text("db");
  if (!db) return inv.reply(fail(db.error()));
  auto query = a.text("query");
  if (!query) return inv.reply(fail(query.error()));
  auto values = values_arg(a);
  if (!values) return inv.reply(fail(values.error()));
  detail::run_async(*db, std::move(*query), std::move(*values), collect_rows,
            [reply = std::move(inv.reply), reply_text = std::move(inv.reply_json_text),
             collect_rows](Result<detail::Outcome> r) {
              if (!r) return reply(fail(r.error()));
              if (!collect_rows) return reply(shell::json::array({r->rows_affected, r->last_insert_id}));
              size_t size = r->rows.size();
              // The rows go out as the text they were written in; a caller without that path
              // gets them as a value.
              if (reply_text) reply_text(std::move(r->rows));
              else reply(shell::json::parse(r->rows));
              if (size >= kTrimAfterBytes) give_memory_back();
            },
            shell::in_main_loop());
}

void handle_close(shell::Invocation inv) {
  // Arguments that are not an object are refused, not taken as "close every database".
  auto db = ArgReader(inv.args, "close").opt_text("db");
  if (!db) return inv.reply(fail(db.error()));
  // Closing waits for the queued statements, which must not happen on the main thread.
  platform::spawn_blocking([db = *db, reply = std::move(inv.reply)] {
    reply(platform::run_guarded([&]() -> Result<json> {
      auto r = sql_close(db);
      return r ? Result<json>(json(*r)) : fail(r.error());
    }));
  });
}

}  // namespace

shell::Plugin make_sql_plugin() {
  shell::Plugin p;
  p.area = "sql";
  p.commands = {
      {"load", handle_load},
      {"execute", [](shell::Invocation inv) { handle_statements(std::move(inv), "execute", false); }},
      {"select", [](shell::Invocation inv) { handle_statements(std::move(inv), "select", true); }},
      {"close", handle_close},
  };
  return p;
}

}  // namespace qrv::sql
