#pragma once

// Case-insensitive line search in file contents.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace brenvik::tools {

// The Unicode lower-case mapping of valid UTF-8 text.
std::string lower_text(std::string_view text);

// Goes through the lines of `data` (split at line feeds, numbered from 1; the bytes decoded as
// UTF-8 with invalid sequences replaced) whose lower-cased form contains `lowered_query`, and
// calls on_match(number, line) with the decoded line for each, in order, until it returns false.
// `scratch` holds the lower-cased copy; a caller that searches many texts passes the same one, so
// its storage is reused.
void find_lines(std::string_view data, std::string_view lowered_query,
                const std::function<bool(size_t, std::string_view)>& on_match,
                std::string& scratch);
void find_lines(std::string_view data, std::string_view lowered_query,
                const std::function<bool(size_t, std::string_view)>& on_match);

}  // namespace brenvik::tools
