#pragma once

// Putting back a file that write_file changed.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "store/store.h"

namespace brenvik::tools {

// The meta key, followed by the call's id, of an undo that writes its temporary file now.
inline constexpr std::string_view kUndoWritingKey = "undo_writing:";

// Restores the content a finished write_file call replaced, or removes the file it created,
// while the file still holds exactly what the call wrote (or whatever it holds, with `force`). A
// call interrupted after its start recorded what undo needs is undone the same way; one still
// executing is refused as one that cannot be undone.
// Restores atomically through a temporary file named after the call (write_temporary_name),
// keeping the file's mode; a link at the path is replaced, never followed. While it writes, the
// store holds kUndoWritingKey and the call's id, so that a file left by a killed undo is found
// again at the next start; an undo tried again replaces one left over, and one that another undo
// of the call is writing makes it fail with "call {} is being undone by another request; try
// again once it has finished". A created file that something else has taken the place of (a
// link, a folder, a FIFO) is left alone and the undo refused, and a path inside the data home
// is refused. Records kind::kUndoApplied and returns "{path}: {what was done}".
Result<std::string> undo_tool_call(Store& store, const std::filesystem::path& data_home,
                                   std::string_view call_id, bool force);

// Never set by the program: tests stop an undo here, once the restored content is whole in its
// temporary file (given by its path) and before the rename, to kill the process at that moment.
// Set before any undo runs.
void set_undo_pause(std::function<void(const std::filesystem::path& temporary)> pause);

}  // namespace brenvik::tools
