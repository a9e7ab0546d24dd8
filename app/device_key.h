#pragma once

// This computer's Ed25519 signing key (device.key in the data home) and the store it writes.

#include <filesystem>
#include <functional>
#include <string_view>

#include "base/result.h"
#include "ledger/keys.h"
#include "store/store.h"

namespace brenvik::app {

// Reads device.key (64 hex digits, white space around them allowed); when there is none and no
// brenvik.db either, makes a new key and writes its 64 lowercase digits, owner-only. Fails with
// "{} is not a valid key" (the key file's path) for a broken file, and with "{} exists but its
// signing key {} is missing; the ledger cannot be extended without it" when only the database
// exists. Safe against another process doing the same at the same moment: both end with the one
// key that was written.
Result<SigningKey> load_or_create_device_key(const std::filesystem::path& data_home);

// Opens brenvik.db with the device key. When the database belongs to another key and
// device.key.new holds the key it belongs to, that key is adopted: the store opens with it and
// device.key.new is moved over device.key. Refuses, naming the file and what is wrong with it and
// opening nothing: a brenvik.db that is a link, is empty beside a key, or is no regular file (a
// folder, FIFO, socket or device), and a -wal or -shm that is a link or no regular file.
//
// A new database is made under kNewDatabaseName and renamed into place once it holds its genesis
// event, so that a start cut off at any moment leaves either no brenvik.db or a whole one; what
// such a start left under that name is removed by the next one that makes the database.
Result<Store> open_store_with_device_key(const std::filesystem::path& data_home);

// The name a new database is made under in the data home.
inline constexpr std::string_view kNewDatabaseName = "brenvik.db.unfinished";

// The moments of a first start at which tests stop it: the key made (or read), the new
// database's genesis transaction open, the new database whole before its rename, and just after
// the rename.
inline constexpr std::string_view kPausedWithTheKey = "key";
inline constexpr std::string_view kPausedMakingTheDatabase = "making";
inline constexpr std::string_view kPausedBeforeTheRename = "made";
inline constexpr std::string_view kPausedAfterTheRename = "renamed";

// Never set by the program: tests stop a start at the moments above to kill the process there.
// Set before any store is opened.
void set_first_start_pause(std::function<void(std::string_view point)> pause);

// An error met while starting on the data home, in words that name brenvik.db and say what to do
// when SQLite found the file to be no database ("{} is not a database file; move it away to start
// a new record") or a damaged one ("{} is a damaged database file; put a sound copy of it in its
// place, or move it away to start a new record"); any other error as it is.
Error database_file_error(const std::filesystem::path& data_home, Error error);

}  // namespace brenvik::app
