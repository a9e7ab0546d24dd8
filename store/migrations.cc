#include "store/migrations.h"

#include <string>

namespace brenvik {

Result<uint64_t> read_user_version(sql::Connection& conn) {
  auto stmt = TRY(conn.prepare("PRAGMA user_version"));
  TRY(stmt.step_row());
  return TRY(stmt.column_u64(0));
}

Result<void> run_migrations(sql::Connection& conn) {
  uint64_t version = TRY(read_user_version(conn));
  for (const MigrationScript& script : migration_scripts()) {
    if (static_cast<uint64_t>(script.version) <= version)
      continue;
    // Under the write lock, with the version read again: another process opening the same new
    // file at the same moment is waited for, and its migration is not run twice.
    auto tx = TRY(sql::Transaction::begin(conn, "BEGIN IMMEDIATE"));
    version = TRY(read_user_version(conn));
    if (static_cast<uint64_t>(script.version) <= version)
      continue;
    TRY(conn.exec(script.sql));
    TRY(conn.exec("PRAGMA user_version = " + std::to_string(script.version)));
    TRY(tx.commit());
  }
  return {};
}

}  // namespace brenvik
