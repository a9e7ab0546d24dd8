#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace brenvik {

// A failure told in the user's words: a plain sentence, lower-case, no final period.
class Error {
 public:
  explicit Error(std::string message) : m_message(std::move(message)) {}

  const std::string& message() const { return m_message; }

  // The same failure seen from the caller: "context: message".
  Error context(std::string_view what) const {
    std::string text(what);
    text += ": ";
    text += m_message;
    return Error(std::move(text));
  }

  bool operator==(const Error&) const = default;

 private:
  std::string m_message;
};

template <typename T>
using Result = tl::expected<T, Error>;

// Builds the error side of a Result: `return fail("connect a model first");`
inline tl::unexpected<Error> fail(std::string message) {
  return tl::unexpected<Error>(Error(std::move(message)));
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
