#pragma once

// How an error text quotes a value it was given (a name, a path, a mode, an address): whole
// when short, else its first kShownValueChars characters and "…", so that a huge value never
// makes a huge error for the window to show.

#include <cstddef>
#include <string>
#include <string_view>

namespace brenvik {

inline constexpr size_t kShownValueChars = 200;

// The value as valid UTF-8 (ill-formed bytes become U+FFFD), cut after kShownValueChars
// Unicode scalar values with "…" appended when it had more.
std::string shown_value(std::string_view value);

}  // namespace brenvik
