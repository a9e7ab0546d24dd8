#include "store/open.h"

#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "base/hex.h"
#include "base/unique_fd.h"
#include "ledger/event.h"
#include "ledger/event_kinds.h"
#include "store/append.h"
#include "store/migrations.h"
#include "store/wal.h"

namespace brenvik {
namespace {

// Takes group and other bits off an existing file. By path, not through a descriptor: closing a
// descriptor of a database file drops every lock this process holds on it.
void tighten(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0)
    (void)::chmod(path.c_str(), st.st_mode & 0700);
}

// Creates the database file owner-only before SQLite sees it (SQLite gives the -wal and -shm
// files the mode of the database file), and tightens files that an earlier run left. Failures
// are left to SQLite's own open to report.
void make_private_files(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);  // a new file: nothing in this process holds it open
  } else if (errno == EEXIST) {
    tighten(path);
  }
  tighten(path + "-wal");
  tighten(path + "-shm");
}

Result<std::optional<std::string>> read_writer(sql::Connection& conn) {
  auto meta = TRY(conn.prepare("SELECT value FROM meta WHERE key = 'writer_key'"));
  if (TRY(meta.step()))
    return std::optional<std::string>(meta.column_text(0));
  auto first = TRY(conn.prepare("SELECT key_id FROM ledger WHERE seq = 1"));
  if (TRY(first.step()))
    return std::optional<std::string>(first.column_text(0));
  return std::optional<std::string>();
}

// Under "BEGIN IMMEDIATE": the ledger's writer must be this key, and a ledger without one gets
// its genesis event.
Result<void> bind_to_key(sql::Connection& conn, const SigningKey& key,
                         const std::function<void()>& before_commit = {}) {
  auto tx = TRY(sql::Transaction::begin(conn, "BEGIN IMMEDIATE"));
  std::optional<std::string> writer = TRY(read_writer(conn));
  if (writer && *writer != key.key_id())
    return tl::unexpected(wrong_key_error());
  if (!writer) {
    JsonValue data = JsonValue::object();
    data["alg"] = "ed25519";
    data["pubkey"] = to_hex(key.public_key());
    StoreTransaction frame(conn, key);
    TRY(append_in_transaction(frame, std::nullopt, kind::kLedgerGenesis, kActorSystem, data));
  }
  if (before_commit)
    before_commit();
  TRY(tx.commit());
  return {};
}

// The database file's absolute path. An absolute path never starts with "file:", so SQLite cannot
// read it as a URI whatever the build's defaults; the URI flag is not given either.
Result<std::string> database_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos)
    return tl::unexpected(Error(sql::SqlError{SQLITE_MISUSE, "path contains a NUL character"}));
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (ec)
    return tl::unexpected(
        Error(sql::SqlError{SQLITE_CANTOPEN, "cannot resolve the path: " + ec.message()}));
  return absolute.string();
}

// The connection's settings and the schema. The busy timeout comes first, so that a second
// process opening a new database waits for the first one's journal switch and migrations instead
// of failing with "database is locked".
Result<void> prepare_connection(sql::Connection& conn, const char* journal_mode) {
  TRY(conn.set_busy_timeout(kBusyTimeoutMs));
  TRY(conn.exec(std::string("PRAGMA journal_mode = ") + journal_mode));
  TRY(set_up_wal(conn));
  TRY(conn.exec("PRAGMA synchronous = FULL"));
  TRY(conn.exec("PRAGMA foreign_keys = ON"));
  TRY(run_migrations(conn));
  return {};
}

Result<Store> open_at(const std::string& file, SigningKey key) {
  auto conn = TRY(sql::Connection::open(
      file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX));
  TRY(prepare_connection(conn, "WAL"));
  TRY(bind_to_key(conn, key));
  // What a close without room left in the -wal goes into the database file now that there is
  // room. Its failure stops no start: the -wal beside the file keeps the record whole.
  (void)fold_wal(conn);
  return Store(std::move(conn), std::move(key));
}

// SQLite opens a file it cannot write for reading only, and then fails to make its journal
// without saying why ("unable to open database file"): the file is named, with the system's
// reason when it, or the folder its journal goes in, cannot be written (a read-only file system,
// a folder of another user).
Error opening_error(const std::string& file, Error error) {
  const int primary = error.code() & 0xff;
  if (!error.is(ErrorKind::Database) || (primary != SQLITE_CANTOPEN && primary != SQLITE_READONLY))
    return error;
  const std::string folder = std::filesystem::path(file).parent_path().string();
  for (const std::string& path : {file, folder}) {
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0 && errno != ENOENT)
      return Error("cannot open " + file + ": " + std::strerror(errno), error.kind(), error.code());
  }
  return error;
}

}  // namespace

Result<Store> open_store(std::string_view path, SigningKey key) {
  std::string file = TRY(database_path(path));
  make_private_files(file);
  auto store = open_at(file, std::move(key));
  if (!store)
    return tl::unexpected(opening_error(file, std::move(store).error()));
  return store;
}

Result<void> create_store_file(std::string_view path, const SigningKey& key,
                               const std::function<void()>& before_commit) {
  const std::string file = TRY(database_path(path));
  {
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
      return tl::unexpected(
          Error(sql::SqlError{SQLITE_CANTOPEN, "cannot create " + file + ": " + strerror(errno)}));
    ::close(fd);
  }
  {
    auto conn = TRY(sql::Connection::open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX));
    TRY(prepare_connection(conn, "DELETE"));
    TRY(bind_to_key(conn, key, before_commit));
  }  // closed: nothing of it is left in a journal
  // SQLite synced every commit; once more for the file as a whole before it is renamed.
  UniqueFd synced(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!synced.valid() || ::fsync(synced.get()) != 0)
    return tl::unexpected(
        Error(sql::SqlError{SQLITE_IOERR, "cannot sync " + file + ": " + strerror(errno)}));
  return {};
}

}  // namespace brenvik
