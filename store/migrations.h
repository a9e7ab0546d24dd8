#pragma once

#include <span>
#include <string_view>

#include "store/sqlite.h"
#include "store/store_error.h"

namespace brenvik {

// One embedded migration script (store/migrations/NNNN_name.sql): its number, which is the
// user_version it leaves behind, its file name and its SQL batch.
struct MigrationScript {
  int version;
  std::string_view name;
  std::string_view sql;
};

// The embedded scripts in order, migration 1 first (generated at build time).
std::span<const MigrationScript> migration_scripts();

// The user_version of a database with every migration applied.
inline constexpr int64_t kSchemaVersion = 7;

// Brings the schema up to date from its user_version: a version v runs the scripts after v, each
// in a transaction of its own ("BEGIN DEFERRED", the script, "PRAGMA user_version = n",
// "COMMIT"). A version at or past the last script runs nothing; a negative one is refused. A
// failing migration is rolled back; those that committed before it stay.
Result<void> run_migrations(sql::Connection& conn);

// The database's user_version, refused when negative.
Result<uint64_t> read_user_version(sql::Connection& conn);

}  // namespace brenvik
