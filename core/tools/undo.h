#pragma once

// Putting back a file that write_file changed.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "store/store.h"

namespace brenvik::tools {

// Restores the content a finished write_file call replaced, or removes the file it created,
// while the file still holds exactly what the call wrote (or whatever it holds, with `force`).
// Restores through a temporary file and a rename, keeping the file's mode; a link at the path
// is replaced, never followed. A created file that something else has taken the place of (a
// link, a folder, a FIFO) is left alone and the undo refused, and a path inside the data home
// is refused. Records kind::kUndoApplied and returns "{path}: {what was done}".
Result<std::string> undo_tool_call(Store& store, const std::filesystem::path& data_home,
                                   std::string_view call_id, bool force);

}  // namespace brenvik::tools
