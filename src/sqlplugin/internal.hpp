#pragma once
// What the plugin's parts share: statement running and the migrator, both on one connection
// that the calling thread owns for the call.
#include <chrono>
#include <cstdint>
#include <mutex>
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

// The write turn of the database thread's pool (null elsewhere). SQLite's busy wait polls, and
// a pool's own writers polling for one file's write lock are not served in turn: on a busy
// machine one of them lost every look for the whole busy wait while the others wrote hundreds
// of rows, and failed as "database is locked". A pool's threads take turns through this mutex
// instead; the busy wait is left for writers outside the pool.
extern thread_local std::mutex* t_write_turn;

// Opens a connection with foreign keys on, the busy wait and the authorizer that keeps
// statements on the opened database.
Result<sqlite3*> open_connection(const std::string& path, int flags);

struct Outcome {
  uint64_t rows_affected = 0;
  int64_t last_insert_id = 0;
  std::string rows;  // JSON text of the rows' array, when collected
  // The call fell outside a main-thread run's limits (see MainThreadRun) and was stopped
  // before it had any effect; it is to be run again, from the start.
  bool declined = false;
};

// How much of its CPU time the main thread may spend on the reads of one turn before it hands
// the rest to the database threads (a read cut short runs again there from the start) or to its
// next turn: short enough that a window never stalls for it.
inline constexpr auto kMainThreadTurn = std::chrono::milliseconds(3);

// What a call may take when the GTK main thread runs it itself: one statement that writes
// nothing, never a wait for another connection's lock, and no more of the main thread's CPU
// time than its turn allows (checked by the connection's progress handler, which sets
// `out_of_time`). CPU time, not the clock: a main thread that the system sets aside for a while
// has not spent that while on the read. Anything else is declined, which is safe at any point
// because nothing of the call has been written.
struct MainThreadRun {
  // The turn began at these two readings of the clock and of the thread's CPU time.
  std::chrono::steady_clock::time_point started;
  std::chrono::nanoseconds started_cpu{0};
  bool whole_turn = false;  // the call is the first of the turn, so it had all of its time
  bool out_of_time = false;
  // The reads of one turn share one read transaction, begun by the first of them: SQLite then
  // takes the write-ahead log's read lock once a turn instead of once a statement (two file-lock
  // calls and a stat each, a sixth of a short count's time). The turn ends it (end_shared_read).
  // A write committed during the turn is read from the next turn on, and a read that follows
  // the write's reply can only arrive after the turn, so it always sees the write.
  bool shared_read = false;

  static MainThreadRun turn();  // one that starts now
  // True once the turn's CPU time is used up. The CPU clock costs a system call, so it is only
  // read once the turn's length has passed on the plain clock (CPU time never runs ahead of it).
  bool spent() const;
};

// Ends the turn's shared read transaction, if one is open.
void end_shared_read(sqlite3* db, MainThreadRun& run);

// The progress handler a main-thread connection is opened with; `run` is its MainThreadRun.
int main_thread_progress(void* run);

// Runs every statement of `sql` in order with the shared values; several statements run in
// one transaction, which none of them may end or split. Rows are collected when `collect_rows`.
// With `limits`, a call outside them comes back as declined (see MainThreadRun).
Result<Outcome> run_statements(sqlite3* db, std::string_view sql, const ordered_json& values,
                               bool collect_rows, MainThreadRun* limits = nullptr);

// Plain statement without values; the database's error text on failure.
VoidResult exec(sqlite3* db, const char* sql);

// Applies the Up migrations that the database does not record yet.
VoidResult run_migrator(sqlite3* db, const std::vector<Migration>& migrations);

}  // namespace qrv::sql::detail
