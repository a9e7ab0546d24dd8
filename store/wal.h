#pragma once

// The -wal beside the database: kept small, and copied into the database file (a checkpoint) only
// when that file has room to take all of it.
//
// A checkpoint writes the -wal's pages into the database file one by one. One that runs out of
// space half-way leaves the file unreadable on its own ("database disk image is malformed"),
// though whole with its -wal beside it. So the store's connection checks first that the file can
// grow to the size the -wal gives it, on its file system and under the process's limit on the
// size of a file; without room, the newest events stay in the -wal until a start or close that has
// room, and the file alone keeps the whole record of before.

#include <cstdint>

#include "base/result.h"
#include "store/sqlite.h"

namespace brenvik {

// The size the -wal is cut back to once a checkpoint took in all of it (SQLite's
// journal_size_limit): about what it holds at the automatic checkpoint, so that only what a huge
// transaction, or one that failed for lack of space, grew it beyond that is given back.
inline constexpr int64_t kWalSizeLimit = 4 << 20;

// The -wal's length in pages from which each commit is followed by a checkpoint (SQLite's own
// default).
inline constexpr int kCheckpointPages = 1000;

// Sets the connection's -wal size limit, and puts a checkpoint after each commit from
// kCheckpointPages on that runs only when the database file has room, in place of SQLite's own.
Result<void> set_up_wal(sql::Connection& conn);

// Copies into the database file what the -wal holds, waiting for no other connection (a passive
// checkpoint), when the file has room: true. False, with nothing written, when it has none.
Result<bool> fold_wal(sql::Connection& conn);

// For a connection about to close, whose close SQLite follows with a checkpoint when it is the
// last one: without room (or when that cannot be told) that checkpoint is left out, and the -wal
// keeps the newest events. Whether there is room.
Result<bool> guard_wal_at_close(sql::Connection& conn);

// guard_wal_at_close, then fold_wal's checkpoint; without room it fails with "database or disk is
// full".
Result<void> fold_wal_before_close(sql::Connection& conn);

}  // namespace brenvik
