#include "store/open.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/hex.h"
#include "ledger/event.h"
#include "store/append.h"
#include "store/migrations.h"

namespace brenvik {
namespace {

// Creates the file owner-only before SQLite sees it, and takes group and other bits off an
// existing one. Failures are left to SQLite's own open to report.
void make_private_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0)
    (void)::fchmod(fd, st.st_mode & 0700);
  ::close(fd);
}

StoreResult<std::optional<std::string>> read_writer(sql::Connection& conn) {
  auto meta = TRY(conn.prepare("SELECT value FROM meta WHERE key = 'writer_key'"));
  if (TRY(meta.step()))
    return std::optional<std::string>(meta.column_text(0));
  auto first = TRY(conn.prepare("SELECT key_id FROM ledger WHERE seq = 1"));
  if (TRY(first.step()))
    return std::optional<std::string>(first.column_text(0));
  return std::optional<std::string>();
}

}  // namespace

StoreResult<Store> open_store(std::string_view path, SigningKey key) {
  if (path.find('\0') != std::string_view::npos)
    return tl::unexpected(
        StoreError(sql::SqlError{SQLITE_MISUSE, "path contains a NUL character"}));
  // An absolute path never starts with "file:", so SQLite cannot read it as a URI whatever the
  // build's defaults; the URI flag is not given either.
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (ec)
    return tl::unexpected(
        StoreError(sql::SqlError{SQLITE_CANTOPEN, "cannot resolve the path: " + ec.message()}));
  std::string file = absolute.string();
  make_private_file(file);

  auto conn = TRY(sql::Connection::open(
      file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX));
  TRY(conn.exec("PRAGMA journal_mode = WAL"));
  TRY(conn.exec("PRAGMA synchronous = FULL"));
  TRY(conn.exec("PRAGMA foreign_keys = ON"));
  TRY(conn.set_busy_timeout(kBusyTimeoutMs));
  TRY(run_migrations(conn));

  {
    auto tx = TRY(sql::Transaction::begin(conn, "BEGIN IMMEDIATE"));
    std::optional<std::string> writer = TRY(read_writer(conn));
    if (writer && *writer != key.key_id())
      return tl::unexpected(StoreError::wrong_key());
    if (!writer) {
      JsonValue data = JsonValue::object();
      data["alg"] = "ed25519";
      data["pubkey"] = to_hex(key.public_key());
      TRY(append_in_transaction(conn, key, std::nullopt, "ledger.genesis", kActorSystem, data));
    }
    TRY(tx.commit());
  }
  return Store(std::move(conn), std::move(key));
}

}  // namespace brenvik
