#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brenvik::tools {

// The first `limit` lines of the text joined by line feeds, then a line "…" when it has more.
// A line ends at a line feed (a carriage return before it is dropped); a final line feed starts
// no empty line, and an empty text has no lines.
std::string preview_lines(std::string_view text, size_t limit);

}  // namespace brenvik::tools
