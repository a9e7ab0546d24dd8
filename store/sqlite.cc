/*
 * Wraps the SQLite C API in types that return SqlResult instead of status codes. Connection owns
 * the database handle and a cache of prepared statements keyed by their exact SQL text. Statement
 * either owns its sqlite3_stmt, finalizing it when dropped, or borrows a cached one through a
 * pointer to the entry's in_use flag, resetting it and freeing the slot when dropped. Transaction
 * runs its begin text through that cache and, when it ends with autocommit still off, issues
 * ROLLBACK. A borrowed Statement must end before its Connection closes, since close finalizes
 * every cached statement.
 */
#include "store/sqlite.h"

#include <sqlite3.h>

#include <climits>
#include <cstring>
#include <utility>

namespace brenvik::sql {
namespace {

// With a handle, the connection's latest message is used; without one, sqlite3_errstr gives the
// generic text for the code.
SqlError error_of(sqlite3* db, int code) {
  const char* text = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return SqlError{code, text ? text : "unknown error"};
}

// Failures found by this layer rather than by SQLite are reported under SQLITE_ERROR with the
// layer's own text.
SqlError layer_error(std::string message) {
  return SqlError{SQLITE_ERROR, std::move(message)};
}

}  // namespace

SqlError::operator Error() const {
  return Error("database: " + message, ErrorKind::Database, code);
}

SqlError no_rows() {
  return layer_error(std::string(kNoRows));
}

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : m_db(other.m_db), m_stmt(other.m_stmt), m_borrowed(other.m_borrowed) {
  // The moved-from object keeps no statement and no flag, so its destructor releases nothing and
  // the cache slot is freed only once.
  other.m_stmt = nullptr;
  other.m_borrowed = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // Ends this object's current statement first, so a borrowed one goes back to the cache before
    // the new one is taken over.
    release();
    m_db = other.m_db;
    m_stmt = other.m_stmt;
    m_borrowed = other.m_borrowed;
    other.m_stmt = nullptr;
    other.m_borrowed = nullptr;
  }
  return *this;
}

Statement::~Statement() {
  release();
}

// A borrowed statement is reset and its bindings cleared, so the next borrower finds no pending
// row and no stale parameters; writing false through the pointer returns the slot to the cache. An
// owned statement is finalized. Either way the object ends empty, so a second release does
// nothing.
void Statement::release() {
  if (!m_stmt)
    return;
  if (m_borrowed) {
    sqlite3_reset(m_stmt);
    sqlite3_clear_bindings(m_stmt);
    *m_borrowed = false;
  } else {
    sqlite3_finalize(m_stmt);
  }
  m_stmt = nullptr;
  m_borrowed = nullptr;
}

SqlError Statement::error() const {
  // Reads the connection's latest result code, which the bind call that just failed has set.
  return error_of(m_db, sqlite3_errcode(m_db));
}

SqlResult<void> Statement::bind_int(int index, int64_t value) {
  if (sqlite3_bind_int64(m_stmt, index, value) != SQLITE_OK)
    return tl::unexpected(error());
  return {};
}

SqlResult<void> Statement::bind_u64(int index, uint64_t value) {
  // For example, 2^63 would bind as -2^63 after the cast; values from 0 to INT64_MAX bind
  // unchanged.
  if (value > static_cast<uint64_t>(INT64_MAX))
    return tl::unexpected(layer_error("integer out of range"));
  return bind_int(index, static_cast<int64_t>(value));
}

SqlResult<void> Statement::bind_text(int index, std::string_view text) {
  // An empty text still binds as '' rather than NULL: SQLite takes a null pointer for NULL, and a
  // default string_view has one.
  const char* data = text.data() ? text.data() : "";
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the bind, so the view may end before the
  // statement runs.
  if (sqlite3_bind_text64(m_stmt, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
      SQLITE_OK)
    return tl::unexpected(error());
  return {};
}

SqlResult<void> Statement::bind_blob(int index, std::span<const uint8_t> bytes) {
  // A zero-length blob still binds as a BLOB, not NULL: SQLite needs a non-null pointer.
  static const uint8_t kEmpty = 0;
  const void* data = bytes.empty() ? &kEmpty : bytes.data();
  if (sqlite3_bind_blob64(m_stmt, index, data, bytes.size(), SQLITE_TRANSIENT) != SQLITE_OK)
    return tl::unexpected(error());
  return {};
}

SqlResult<void> Statement::bind_blob(int index, std::string_view bytes) {
  // A default view has a null pointer and size 0, so it takes the empty-blob path and still binds
  // a BLOB.
  return bind_blob(index, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()),
                                                   bytes.size()));
}

SqlResult<void> Statement::bind_null(int index) {
  if (sqlite3_bind_null(m_stmt, index) != SQLITE_OK)
    return tl::unexpected(error());
  return {};
}

SqlResult<void> Statement::bind_optional_text(int index, const std::optional<std::string>& text) {
  return text ? bind_text(index, *text) : bind_null(index);
}

SqlResult<bool> Statement::step() {
  int rc = sqlite3_step(m_stmt);
  if (rc == SQLITE_ROW)
    return true;
  if (rc == SQLITE_DONE)
    return false;
  // The error is captured before the reset so that it describes the step's own failure.
  SqlError err = error_of(m_db, rc);
  // A failed step leaves the statement needing a reset before it can run again.
  sqlite3_reset(m_stmt);
  return tl::unexpected(std::move(err));
}

SqlResult<void> Statement::run() {
  // Rows are stepped over and discarded; the first failing step ends the loop with its error.
  while (true) {
    auto row = step();
    if (!row)
      return tl::unexpected(std::move(row).error());
    if (!*row)
      return {};
  }
}

// Only the first row is checked and later rows stay unread; DONE becomes the kNoRows error, so
// callers can tell that nothing matched apart from a SQLite failure.
SqlResult<void> Statement::step_row() {
  auto row = step();
  if (!row)
    return tl::unexpected(std::move(row).error());
  if (!*row)
    return tl::unexpected(no_rows());
  return {};
}

void Statement::reset() {
  // The bindings stay in place; only the cursor goes back to the start.
  sqlite3_reset(m_stmt);
}

ColumnType Statement::column_type(int column) const {
  return static_cast<ColumnType>(sqlite3_column_type(m_stmt, column));
}

int64_t Statement::column_int(int column) const {
  return sqlite3_column_int64(m_stmt, column);
}

SqlResult<uint64_t> Statement::column_u64(int column) const {
  // Pairs with bind_u64: 5 reads back as 5, while a stored -1 is refused instead of wrapping to
  // 2^64-1.
  int64_t value = sqlite3_column_int64(m_stmt, column);
  if (value < 0)
    return tl::unexpected(layer_error("integer out of range"));
  return static_cast<uint64_t>(value);
}

std::string Statement::column_text(int column) const {
  // The text is fetched before the byte count, so the count describes the converted text; the size
  // also keeps any embedded NUL bytes.
  const unsigned char* text = sqlite3_column_text(m_stmt, column);
  int size = sqlite3_column_bytes(m_stmt, column);
  if (!text)
    return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(size));
}

std::optional<std::string> Statement::column_optional_text(int column) const {
  if (column_type(column) == ColumnType::Null)
    return std::nullopt;
  return column_text(column);
}

std::string Statement::column_bytes(int column) const {
  const void* data = sqlite3_column_blob(m_stmt, column);
  int size = sqlite3_column_bytes(m_stmt, column);
  // NULL and a zero-length blob both come back empty here; column_type tells them apart.
  if (!data || size <= 0)
    return {};
  return std::string(static_cast<const char*>(data), static_cast<size_t>(size));
}

std::vector<uint8_t> Statement::column_blob(int column) const {
  const void* data = sqlite3_column_blob(m_stmt, column);
  int size = sqlite3_column_bytes(m_stmt, column);
  if (!data || size <= 0)
    return {};
  const auto* bytes = static_cast<const uint8_t*>(data);
  return std::vector<uint8_t>(bytes, bytes + size);
}

// ---- Connection ----

Connection::Connection(Connection&& other) noexcept
    : m_db(other.m_db), m_cache(std::move(other.m_cache)) {
  // The moved-from object must hold no handle and no statements, or its destructor would close
  // what the new owner now uses.
  other.m_db = nullptr;
  other.m_cache.clear();
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // Closes this object's own database before taking the other's.
    close();
    m_db = other.m_db;
    m_cache = std::move(other.m_cache);
    other.m_db = nullptr;
    other.m_cache.clear();
  }
  return *this;
}

Connection::~Connection() {
  close();
}

void Connection::close() {
  // Cached statements are finalized before the handle closes; m_db is cleared, so a later close or
  // the destructor does nothing.
  for (auto& [sql, entry] : m_cache)
    sqlite3_finalize(entry.stmt);
  m_cache.clear();
  if (m_db)
    sqlite3_close_v2(m_db);
  m_db = nullptr;
}

SqlError Connection::error() const {
  // With no handle there is no stored code, so plain SQLITE_ERROR is reported.
  return error_of(m_db, m_db ? sqlite3_errcode(m_db) : SQLITE_ERROR);
}

SqlResult<Connection> Connection::open(std::string_view path, int flags) {
  // c_str() would cut the path at its first NUL and open a different file, so such a path is
  // refused. The copy supplies the terminator that a view may lack.
  if (path.find('\0') != std::string_view::npos)
    return tl::unexpected(layer_error("path contains a NUL character"));
  std::string owned(path);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(owned.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite can hand back a handle even when opening fails; its message is read first and the
    // handle then closed.
    SqlError err = error_of(db, rc);
    sqlite3_close_v2(db);
    return tl::unexpected(std::move(err));
  }
  return Connection(db);
}

SqlResult<void> Connection::exec(std::string_view sql) {
  std::string owned(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(m_db, owned.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    // SQLite allocates the message; it is copied into the error before being freed.
    SqlError err{rc, message ? message : sqlite3_errmsg(m_db)};
    sqlite3_free(message);
    return tl::unexpected(std::move(err));
  }
  return {};
}

SqlResult<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // Passing the size means the view needs no terminator; text after the first statement is ignored
  // because the tail is not asked for.
  int rc = sqlite3_prepare_v2(m_db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK)
    return tl::unexpected(error_of(m_db, rc));
  // Text that is empty or holds only comments prepares with OK but yields no statement.
  if (!stmt)
    return tl::unexpected(layer_error("no statement in the query text"));
  return Statement(m_db, stmt, nullptr);
}

SqlResult<Statement> Connection::cached(std::string_view sql) {
  // Lookup uses the exact text, so texts differing only in spacing get separate entries. A text
  // that fails to prepare adds no entry.
  auto it = m_cache.find(std::string(sql));
  if (it == m_cache.end()) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(m_db, sql.data(), static_cast<int>(sql.size()),
                                SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK)
      return tl::unexpected(error_of(m_db, rc));
    if (!stmt)
      return tl::unexpected(layer_error("no statement in the query text"));
    it = m_cache.emplace(std::string(sql), Cached{stmt, false}).first;
  }
  // The same text borrowed twice at once (a nested use) gets a statement of its own.
  if (it->second.in_use)
    return prepare(sql);
  it->second.in_use = true;
  return Statement(m_db, it->second.stmt, &it->second.in_use);
}

SqlResult<void> Connection::set_busy_timeout(int milliseconds) {
  int rc = sqlite3_busy_timeout(m_db, milliseconds);
  if (rc != SQLITE_OK)
    return tl::unexpected(error_of(m_db, rc));
  return {};
}

bool Connection::autocommit() const {
  // Transaction::rollback_if_open uses this to learn whether a transaction is still open.
  return sqlite3_get_autocommit(m_db) != 0;
}

int64_t Connection::changes() const {
  return sqlite3_changes64(m_db);
}

// ---- Transaction ----

SqlResult<Transaction> Transaction::begin(Connection& conn, std::string_view begin_sql) {
  // Kept prepared: a transaction begins and commits on every recording operation.
  auto begin = conn.cached(begin_sql);
  // When BEGIN fails no Transaction exists, so no ROLLBACK follows.
  if (!begin)
    return tl::unexpected(std::move(begin).error());
  auto begun = begin->run();
  if (!begun)
    return tl::unexpected(std::move(begun).error());
  return Transaction(conn);
}

Transaction::~Transaction() {
  rollback_if_open();
}

SqlResult<void> Transaction::commit() {
  // After commit the object has ended, so a second commit gets this error instead of running
  // COMMIT outside a transaction.
  if (!m_conn)
    return tl::unexpected(layer_error("the transaction has ended"));
  SqlResult<void> done;
  // The borrowed COMMIT statement goes back to the cache when this if-else ends, before any
  // ROLLBACK runs.
  if (auto commit = m_conn->cached("COMMIT"))
    done = commit->run();
  else
    done = tl::unexpected(std::move(commit).error());
  // A COMMIT that fails can leave the transaction open; it is ended here, and the COMMIT's own
  // result is still the one returned. Clearing m_conn keeps the destructor from acting again.
  rollback_if_open();
  m_conn = nullptr;
  return done;
}

void Transaction::rollback_if_open() {
  // Checked rather than assumed: after a successful COMMIT, or when SQLite has already rolled
  // back, there is nothing left to end. The result is dropped because a destructor has no way to
  // report it.
  if (m_conn && !m_conn->autocommit())
    (void)m_conn->exec("ROLLBACK");
}

}  // namespace brenvik::sql
