#pragma once

// How an error text quotes a value it was given (a name, a path, a mode, an address): whole
// when short, else its first kShownValueChars characters and "…", so that a huge value never
// makes a huge error for the window to show; and on one line, its control characters escaped,
// so that a value never writes lines of its own into a text shown or stored.

#include <cstddef>
#include <string>
#include <string_view>

namespace brenvik {

inline constexpr size_t kShownValueChars = 200;

// The value as valid UTF-8 (ill-formed bytes become U+FFFD), cut after kShownValueChars
// Unicode scalar values with "…" appended when it had more. Within that cut, each C0 or C1
// control character, DEL, U+2028 and U+2029 is written as an escape as JSON writes it: a
// backslash and "n", "r" or "t", else a backslash, "u" and four lower-case hex digits.
std::string shown_value(std::string_view value);

}  // namespace brenvik
