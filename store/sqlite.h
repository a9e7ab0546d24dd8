#pragma once

// A thin RAII layer over the SQLite C API: a connection, prepared statements and a transaction
// guard. Errors are values carrying SQLite's own message; nothing here throws.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <tl/expected.hpp>

#include "base/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace brenvik::sql {

// A failure of SQLite or of this layer: SQLite's result code (SQLITE_ERROR for the layer's own
// failures) and the message, SQLite's own text passed through unchanged.
struct SqlError {
  int code = 1;
  std::string message;

  // The same failure as the store shows it: kind Database, "database: " and the message, the
  // result code kept as the error's code. Implicit, so that TRY passes it on as an Error.
  operator Error() const;  // NOLINT(google-explicit-constructor)
};

template <typename T>
using SqlResult = tl::expected<T, SqlError>;

// The layer's own texts.
inline constexpr std::string_view kNoRows = "Query returned no rows";

// The layer's failure for a statement that had to give a row and gave none (text kNoRows).
SqlError no_rows();

// SQLite's fundamental column types.
enum class ColumnType { Integer = 1, Float = 2, Text = 3, Blob = 4, Null = 5 };

class Connection;

// One prepared statement. Parameters are 1-based, columns 0-based, as in SQLite. A statement
// borrowed from the connection's cache is reset and cleared when the borrow ends.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  SqlResult<void> bind_int(int index, int64_t value);
  SqlResult<void> bind_text(int index, std::string_view text);
  SqlResult<void> bind_blob(int index, std::span<const uint8_t> bytes);
  SqlResult<void> bind_blob(int index, std::string_view bytes);
  SqlResult<void> bind_null(int index);
  // NULL when the text is absent.
  SqlResult<void> bind_optional_text(int index, const std::optional<std::string>& text);
  // Refuses values above INT64_MAX rather than storing them negative.
  SqlResult<void> bind_u64(int index, uint64_t value);

  // Runs to the next row: true when a row is ready, false when the statement is done.
  SqlResult<bool> step();
  // Steps a statement that returns no rows (or whose rows are not wanted) to its end.
  SqlResult<void> run();
  // Steps once and requires a row: the kNoRows error when there is none.
  SqlResult<void> step_row();
  // Ready to run again with the same bindings.
  void reset();

  ColumnType column_type(int column) const;
  int64_t column_int(int column) const;
  // The column's integer, refused when negative ("integer out of range").
  SqlResult<uint64_t> column_u64(int column) const;
  // Text of a TEXT column (or SQLite's conversion of another type); empty for NULL.
  std::string column_text(int column) const;
  std::optional<std::string> column_optional_text(int column) const;
  // Raw bytes of a BLOB or TEXT column (or SQLite's conversion of another type).
  std::string column_bytes(int column) const;
  std::vector<uint8_t> column_blob(int column) const;

  sqlite3_stmt* handle() const { return m_stmt; }

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt, bool* borrowed_flag)
      : m_db(db), m_stmt(stmt), m_borrowed(borrowed_flag) {}
  SqlError error() const;
  void release();

  sqlite3* m_db = nullptr;
  sqlite3_stmt* m_stmt = nullptr;
  bool* m_borrowed = nullptr;  // the cache entry's in-use flag when borrowed
};

// One SQLite connection, closed when the object goes. Not thread-safe: the owner serialises use.
class Connection {
 public:
  Connection() = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Opens with sqlite3_open_v2 and the given flags; a path holding a NUL byte is refused.
  static SqlResult<Connection> open(std::string_view path, int flags);

  // Runs a batch of statements (comments allowed), as sqlite3_exec does.
  SqlResult<void> exec(std::string_view sql);

  // A fresh statement owned by the caller. Only the first statement of the text is prepared.
  SqlResult<Statement> prepare(std::string_view sql);

  // A statement kept prepared for the life of the connection; the returned borrow resets it.
  // For the statements that run on every operation (the append path).
  SqlResult<Statement> cached(std::string_view sql);

  SqlResult<void> set_busy_timeout(int milliseconds);

  // False while a transaction is open.
  bool autocommit() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  int64_t changes() const;

  sqlite3* handle() const { return m_db; }

 private:
  explicit Connection(sqlite3* db) : m_db(db) {}
  SqlError error() const;
  void close();

  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  sqlite3* m_db = nullptr;
  // Node-based, so the in-use flags keep their addresses while borrowed.
  std::unordered_map<std::string, Cached> m_cache;
};

// An open transaction on a connection: begun with the given statement ("BEGIN IMMEDIATE",
// "BEGIN DEFERRED"), ended by commit(), or rolled back when dropped while still open (the
// rollback's own failure is ignored).
class Transaction {
 public:
  static SqlResult<Transaction> begin(Connection& conn, std::string_view begin_sql);
  Transaction(Transaction&& other) noexcept : m_conn(other.m_conn) { other.m_conn = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  // COMMIT. Whether it worked or not, a transaction still open afterwards is rolled back.
  SqlResult<void> commit();

 private:
  explicit Transaction(Connection& conn) : m_conn(&conn) {}
  void rollback_if_open();
  Connection* m_conn;
};

}  // namespace brenvik::sql
