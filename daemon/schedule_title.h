#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brenvik::daemon {

inline constexpr size_t kScheduledTitleChars = 40;

// "scheduled: " and the prompt's first 40 characters (never cut inside one), nothing appended.
std::string scheduled_title(std::string_view prompt);

}  // namespace brenvik::daemon
