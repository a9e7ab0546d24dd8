/*
 * Lets the -wal be checkpointed only when the database file can grow to the size that checkpoint
 * gives it. room_to_fold works out that size as page_count times page_size, compares it with the
 * file's size on disk, then checks free space and the process's file-size limit. The commit hook
 * installed by set_up_wal, fold_wal and both close guards ask it first. It uses raw sqlite3 calls
 * so it can run inside the hook.
 */
#include "store/wal.h"

#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace brenvik {
namespace {

sql::SqlResult<int64_t> pragma_int(sqlite3* db, const char* pragma) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, pragma, -1, &stmt, nullptr);
  if (rc == SQLITE_OK)
    rc = sqlite3_step(stmt);
  const int64_t value = rc == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : 0;
  sql::SqlError error{rc, sqlite3_errmsg(db)};
  sqlite3_finalize(stmt);
  if (rc != SQLITE_ROW)
    return tl::unexpected(std::move(error));
  return value;
}

// Whether the database file can grow to the size that a checkpoint of the whole -wal gives it.
// Raw calls, for the commit hook runs inside a step of the connection.
sql::SqlResult<bool> room_to_fold(sqlite3* db) {
  const char* file = sqlite3_db_filename(db, "main");
  auto pages = pragma_int(db, "PRAGMA page_count");
  if (!pages)
    return tl::unexpected(std::move(pages).error());
  auto page_size = pragma_int(db, "PRAGMA page_size");
  if (!page_size)
    return tl::unexpected(std::move(page_size).error());
  struct stat st {};
  if (file == nullptr || ::stat(file, &st) != 0)
    return tl::unexpected(sql::SqlError{
        SQLITE_IOERR,
        std::string("cannot read the database file's size: ") + std::strerror(errno)});
  // For example, 1500 pages of 4096 bytes give 6144000, so a 4096000-byte file must grow by
  // 2048000.
  const int64_t size = *pages * *page_size;
  const int64_t growth = size - static_cast<int64_t>(st.st_size);
  if (growth <= 0)
    return true;
  // A failed statvfs or getrlimit does not refuse; only a shortage that is known does.
  struct statvfs space {};
  if (::statvfs(file, &space) == 0 &&
      static_cast<uint64_t>(space.f_bavail) * space.f_frsize < static_cast<uint64_t>(growth))
    return false;
  // Compared with the whole resulting size, not the growth.
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      static_cast<uint64_t>(size) > limit.rlim_cur)
    return false;
  return true;
}

int checkpoint_after_commit(void*, sqlite3* db, const char* schema, int pages) {
  // A room check that fails counts as no room, so the checkpoint is skipped.
  if (pages >= kCheckpointPages && room_to_fold(db).value_or(false))
    (void)sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  return SQLITE_OK;  // the commit stands whatever the checkpoint did
}

}  // namespace

Result<void> set_up_wal(sql::Connection& conn) {
  TRY(conn.exec("PRAGMA journal_size_limit = " + std::to_string(kWalSizeLimit)));
  sqlite3_wal_hook(conn.handle(), checkpoint_after_commit, nullptr);
  return {};
}

Result<bool> fold_wal(sql::Connection& conn) {
  if (!TRY(room_to_fold(conn.handle())))
    return false;
  TRY(conn.exec("PRAGMA wal_checkpoint(PASSIVE)"));
  return true;
}

Result<bool> guard_wal_at_close(sql::Connection& conn) {
  auto room = room_to_fold(conn.handle());
  // When room cannot be told, the close checkpoint is also turned off before the error is
  // returned.
  if (!room || !*room)
    (void)sqlite3_db_config(conn.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  if (!room)
    return tl::unexpected(Error(std::move(room).error()));
  return *room;
}

Result<void> fold_wal_before_close(sql::Connection& conn) {
  if (!TRY(guard_wal_at_close(conn)))
    return tl::unexpected(Error(sql::SqlError{SQLITE_FULL, sqlite3_errstr(SQLITE_FULL)}));
  TRY(conn.exec("PRAGMA wal_checkpoint(PASSIVE)"));
  return {};
}

}  // namespace brenvik
