#pragma once

// The canonical form of a path text, every symbolic link followed.

#include <optional>
#include <string>
#include <string_view>

namespace brenvik {

// The absolute path with no link, "." or ".." left; relative texts from the working directory.
// Nothing when the text holds a NUL character or names nothing reachable.
std::optional<std::string> real_path(std::string_view path);

}  // namespace brenvik
