// Whatever the query, its match expression is one FTS5 accepts: nothing of the query's own
// syntax gets through.
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "store/memories.h"

namespace {

// Built once, on the first call, by the static initializer: an in-memory FTS5 table with two rows
// and one prepared MATCH statement that every input reuses. The database and the statement stay
// open for the life of the process. A failed set-up is fatal, since no input could be checked
// without it.
sqlite3_stmt* match_statement() {
  static sqlite3_stmt* stmt = [] {
    sqlite3* db = nullptr;
    if (sqlite3_open(":memory:", &db) != SQLITE_OK ||
        sqlite3_exec(db,
                     "CREATE VIRTUAL TABLE t USING fts5(text);"
                     "INSERT INTO t(text) VALUES ('alpha beta'), ('gamma');",
                     nullptr, nullptr, nullptr) != SQLITE_OK)
      brenvik::fatal("fts5 set-up");
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT rowid FROM t WHERE t MATCH ? ORDER BY rank", -1, &s,
                           nullptr) != SQLITE_OK)
      brenvik::fatal("fts5 statement");
    return s;
  }();
  return stmt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view query(reinterpret_cast<const char*>(data), size);
  std::string match = brenvik::memory_match_query(query);
  // An empty match expression stands for nothing to search, so it is never handed to FTS5.
  if (match.empty())
    return 0;
  sqlite3_stmt* stmt = match_statement();
  // SQLITE_TRANSIENT makes SQLite copy the text, because `match` is destroyed when this call
  // returns.
  sqlite3_bind_text(stmt, 1, match.data(), static_cast<int>(match.size()), SQLITE_TRANSIENT);
  int rc = SQLITE_ROW;
  // Stepping through every row, not just the first, makes FTS5 evaluate the whole expression. Any
  // end other than SQLITE_DONE counts as a refusal and is reported with SQLite's message.
  while (rc == SQLITE_ROW)
    rc = sqlite3_step(stmt);
  if (rc != SQLITE_DONE)
    brenvik::fatal("fts5 refused the expression " + match + ": " +
                   sqlite3_errmsg(sqlite3_db_handle(stmt)));
  // The reset lets the shared statement be bound and run again for the next input.
  sqlite3_reset(stmt);
  return 0;
}
