#pragma once

#include <functional>
#include <string_view>

#include "ledger/keys.h"
#include "store/store.h"
#include "store/store_error.h"

namespace brenvik {

// The busy timeout of the store's connection: how long a statement retries while another
// process holds the database's lock.
inline constexpr int kBusyTimeoutMs = 10'000;

// Opens (or creates) the database file and returns the store holding it and the signing key.
//
// The file is created owner-only (0600; SQLite gives its -wal and -shm files the same mode) and
// handed to SQLite as a plain absolute path, never read as a URI. The connection is set to WAL
// journaling (with the -wal's limit and checkpoints of store/wal.h), synchronous FULL and foreign
// keys, with a 10 s busy timeout; the migrations run; then, under "BEGIN IMMEDIATE", the ledger's
// writer (meta `writer_key`, else the key id of event 1) must be this device's key id (else
// WrongKey, nothing written), and a ledger with no writer gets its genesis event
// {"alg":"ed25519","pubkey":hex}. Last, what the -wal holds is copied into the database file when
// there is room for it (fold_wal), which a close on a full disk could not. Every failure closes the
// connection and releases the key; migrations that committed stay. A file that SQLite cannot open
// because it, or its folder, cannot be written fails with "cannot open {file}: {the system's
// reason}".
Result<Store> open_store(std::string_view path, SigningKey key);

// Makes a new database at `path`, which must not exist yet (else it fails, leaving that file as
// it was): owner-only, migrated, with the genesis event of `key`, all committed in rollback
// journaling and synced, and the connection closed, so that the file alone holds it all and can
// be renamed into place whole; open_store then switches it to WAL. `before_commit`, when given,
// runs inside the genesis transaction, just before its COMMIT. On failure the file may be left,
// whole or not: the caller removes it with its -journal, -wal and -shm.
Result<void> create_store_file(std::string_view path, const SigningKey& key,
                               const std::function<void()>& before_commit = {});

}  // namespace brenvik
