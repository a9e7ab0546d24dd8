#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brenvik {

// A fresh identifier: the prefix, "_", then 16 lowercase hex digits from 8 random bytes.
// Stops the program ("os randomness: ...") when the random source fails.
std::string new_id(std::string_view prefix);

// Milliseconds since the Unix epoch from the wall clock, truncated; 0 before 1970.
int64_t now_ms();

// The rule of now_ms for a clock reading, kept apart so that it can be checked.
int64_t ms_from_timespec(int64_t seconds, int64_t nanoseconds);

}  // namespace brenvik
