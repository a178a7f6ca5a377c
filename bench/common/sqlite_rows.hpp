#pragma once
// What a caller of the SQLite C API does with a result row at the least: reads every column
// with its name, so the C API side of a benchmark pays for the same reads as the program.
#include <cstddef>
#include <string>

#include <sqlite3.h>

namespace qrv::bench {

// A sum of what was read, to be kept somewhere volatile so the reads are not optimised away.
inline size_t read_row(sqlite3_stmt* st) {
  size_t sink = 0;
  int n = sqlite3_column_count(st);
  for (int i = 0; i < n; ++i) {
    sink += std::char_traits<char>::length(sqlite3_column_name(st, i));
    switch (sqlite3_column_type(st, i)) {
      case SQLITE_INTEGER: sink += static_cast<size_t>(sqlite3_column_int64(st, i)); break;
      case SQLITE_FLOAT: sink += static_cast<size_t>(sqlite3_column_double(st, i)); break;
      case SQLITE_TEXT:
      case SQLITE_BLOB:
        sqlite3_column_blob(st, i);
        sink += static_cast<size_t>(sqlite3_column_bytes(st, i));
        break;
      default: break;
    }
  }
  return sink;
}

}  // namespace qrv::bench
