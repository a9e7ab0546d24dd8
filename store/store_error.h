#pragma once

#include <string>
#include <utility>

#include <tl/expected.hpp>

#include "base/result.h"
#include "store/sqlite.h"

namespace brenvik {

// The error of every store operation. Its display text carries the kind in front:
// "database: ...", "not found: ...", "invalid state: ..."; a JSON error shows its own text.
class StoreError {
 public:
  enum class Kind { Sql, Json, NotFound, State, WrongKey };

  // Any failure of SQLite or of the SQLite layer. Implicit, so that TRY passes SQL errors on.
  StoreError(sql::SqlError error)  // NOLINT(google-explicit-constructor)
      : m_kind(Kind::Sql), m_code(error.code), m_text(std::move(error.message)) {}

  // Any other failure passed on, which for the store is a stored JSON text, event body or value
  // that does not read: kind Json, its own text, and its kind kept for the way back to Error.
  // Implicit, so that TRY passes a Result's error on.
  StoreError(Error error)  // NOLINT(google-explicit-constructor)
      : m_kind(Kind::Json), m_code(0), m_text(error.message()), m_error_kind(error.kind()) {}

  // An operation named a row that does not exist: "session s_…", "memory 12".
  static StoreError not_found(std::string what) {
    return StoreError(Kind::NotFound, std::move(what));
  }
  // A rule of the store refused the operation.
  static StoreError state(std::string rule) { return StoreError(Kind::State, std::move(rule)); }
  // The ledger belongs to another device key (opening only).
  static StoreError wrong_key() { return StoreError(Kind::WrongKey, {}); }

  Kind kind() const { return m_kind; }
  // The payload text without the kind in front (SQLite's message for Sql).
  const std::string& text() const { return m_text; }
  // SQLite's result code for Sql; 0 for the other kinds.
  int sql_code() const { return m_code; }

  // The display text.
  std::string message() const;

  // The same failure as a plain Error with the display text, for callers that use Result<T>:
  // NotFound is ErrorKind::NotFound, an Error passed on keeps its kind, the rest are Other.
  operator Error() const;  // NOLINT(google-explicit-constructor)

  bool operator==(const StoreError&) const = default;

 private:
  StoreError(Kind kind, std::string text) : m_kind(kind), m_code(0), m_text(std::move(text)) {}

  Kind m_kind;
  int m_code;
  std::string m_text;
  ErrorKind m_error_kind = ErrorKind::Other;
};

// The display text of a store error (the same as error.message()).
std::string store_error_message(const StoreError& error);

template <typename T>
using StoreResult = tl::expected<T, StoreError>;

// The writer-key rule's refusal.
inline constexpr std::string_view kKeyRotatedText = "the signing key was rotated; restart Brenvik";

}  // namespace brenvik
