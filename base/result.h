#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <tl/expected.hpp>

namespace brenvik {

// What sort of failure an error is, for callers that act on it: they test the kind, never the
// text. Most failures are `Other`.
enum class ErrorKind : uint8_t {
  Other,
  Cancelled,     // a stop was requested; the caller abandoned the work
  TimedOut,      // a time limit passed
  NotFound,      // what was asked for does not exist
  InvalidInput,  // the input is malformed or refused
  Io,            // the file system, a connection or a peer failed
  Database,      // the database or its SQL layer failed ("database: ...")
  InvalidState,  // a rule of the stored state refused the operation ("invalid state: ...")
  WrongKey,      // the ledger was written by another device key
};

// A failure told in the user's words: a plain sentence, lower-case, no final period, and its
// kind. A lower layer's own result code may ride along as a detail (SQLite's for Database).
class [[nodiscard]] Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other, int code = 0)
      : m_message(std::move(message)), m_kind(kind), m_code(code) {}

  const std::string& message() const { return m_message; }
  ErrorKind kind() const { return m_kind; }
  bool is(ErrorKind kind) const { return m_kind == kind; }
  // The lower layer's result code; 0 when there is none.
  int code() const { return m_code; }

  // The same failure seen from the caller: "context: message", of the same kind.
  Error context(std::string_view what) const {
    std::string text(what);
    text += ": ";
    text += m_message;
    return Error(std::move(text), m_kind, m_code);
  }

  bool operator==(const Error&) const = default;

 private:
  std::string m_message;
  ErrorKind m_kind;
  int m_code;
};

// A value or the Error that kept it from being made. Dropping one unread is a compile error.
template <typename T>
class [[nodiscard]] Result : public tl::expected<T, Error> {
  using Base = tl::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}

  // Equal: both values and equal, or both errors and equal. Defined here so that a comparison of
  // two Results, or of a Result and a value, never has two equally good readings.
  friend bool operator==(const Result& a, const Result& b) {
    if (a.has_value() != b.has_value())
      return false;
    if (!a.has_value())
      return a.error() == b.error();
    if constexpr (std::is_void_v<T>)
      return true;
    else
      return *a == *b;
  }
  template <typename U>
  requires(!std::is_base_of_v<Base, U>) friend bool operator==(const Result& a, const U& value) {
    return a.has_value() && *a == value;
  }
};

// Builds the error side of a Result: `return fail("connect a model first");`
inline tl::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::Other) {
  return tl::unexpected<Error>(Error(std::move(message), kind));
}

// Aborts with a message: only for broken internal invariants, never for bad input.
[[noreturn]] void fatal(std::string_view message);

namespace detail {
template <typename T, typename E>
T try_unwrap(tl::expected<T, E>& result) {
  return std::move(*result);
}
template <typename E>
void try_unwrap(tl::expected<void, E>&) {}
}  // namespace detail

}  // namespace brenvik

// Unwraps a Result (or any tl::expected) or returns its error from the enclosing function; the
// error converts to the enclosing function's error type.
#define TRY(expr)                                              \
  ({                                                           \
    auto try_result_ = (expr);                                 \
    if (!try_result_)                                          \
      return ::tl::unexpected(std::move(try_result_).error()); \
    ::brenvik::detail::try_unwrap(try_result_);                \
  })

// Like TRY, with context put in front of the error: TRY_CONTEXT(open(p), "cannot open " + p).
#define TRY_CONTEXT(expr, what)                                              \
  ({                                                                         \
    auto try_result_ = (expr);                                               \
    if (!try_result_)                                                        \
      return ::tl::unexpected(std::move(try_result_).error().context(what)); \
    ::brenvik::detail::try_unwrap(try_result_);                              \
  })
