#pragma once

// Reading a file that a person or a setting names and that must be a plain file: a FIFO, a
// device or a folder at the path is refused at once instead of blocking or never ending.

#include <cstddef>
#include <filesystem>
#include <string>

#include "base/result.h"

namespace brenvik {

enum class FollowLink : bool { No, Yes };

// The file's bytes, at most `limit` + 1 of them, so that a caller tells a file over its limit by
// the size. Opened without waiting (O_NONBLOCK) and, with FollowLink::No, refusing a link at the
// last component; the open descriptor must be a regular file. Errors carry the system's text
// ("No such file or directory", kind NotFound; others, "Is a directory" for a folder included,
// kind Io) or "not a regular file" (kind InvalidInput).
Result<std::string> read_regular_file(const std::filesystem::path& path, size_t limit,
                                      FollowLink follow);

}  // namespace brenvik
