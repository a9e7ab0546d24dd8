/*
 * Builds the store's errors with their kind prefixes, and reads a Database error's SQLite code to
 * tell whether the database file itself is at fault.
 */
#include "store/store_error.h"

#include <sqlite3.h>

#include <utility>

namespace brenvik {

Error not_found_error(std::string what) {
  return Error("not found: " + std::move(what), ErrorKind::NotFound);
}

Error state_error(std::string rule) {
  return Error("invalid state: " + std::move(rule), ErrorKind::InvalidState);
}

Error wrong_key_error() {
  return Error("this database was written by another device key", ErrorKind::WrongKey);
}

Error closed_store_error() {
  // It carries SQLITE_MISUSE, so database_file_fault maps it to none.
  return Error("database: the store is closed", ErrorKind::Database, SQLITE_MISUSE);
}

DatabaseFileFault database_file_fault(const Error& error) {
  // Only Database errors keep a SQLite code. For example, SQLITE_CORRUPT_VTAB has SQLITE_CORRUPT
  // in its low byte and counts as damaged.
  if (!error.is(ErrorKind::Database))
    return DatabaseFileFault::none;
  // Extended result codes keep the primary one in their low byte.
  switch (error.code() & 0xff) {
    case SQLITE_NOTADB:
      return DatabaseFileFault::not_a_database;
    case SQLITE_CORRUPT:
      return DatabaseFileFault::damaged;
    default:
      return DatabaseFileFault::none;
  }
}

}  // namespace brenvik
