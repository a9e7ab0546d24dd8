#pragma once

// Putting back a file that write_file changed.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "store/store.h"

namespace brenvik::tools {

// The meta key, followed by the call's id, of an undo under way: noted before the file is
// touched, cleared together with the undo's record.
inline constexpr std::string_view kUndoWritingKey = "undo_writing:";

// Restores the content a finished write_file call replaced, or removes the file it created,
// while the file still holds exactly what the call wrote (or whatever it holds, with `force`). A
// call interrupted after its start recorded what undo needs is undone the same way while its file
// holds what it wrote; otherwise, forced or not, nothing is done: "the write never reached {path};
// nothing to undo" when the file is as it was before the call, else "{path} no longer holds what
// Brenvik wrote, and its write was cut off before it was recorded; nothing was done". One still
// executing is refused as one that cannot be undone.
// Restores atomically through a temporary file named after the call (write_temporary_name),
// keeping the file's mode; a link at the path is replaced, never followed. From before the file
// is touched until the undo is recorded (kind::kUndoApplied, in the same transaction that clears
// it) the store holds kUndoWritingKey and the call's id, so that the next start finds an undo
// that a kill cut off (settle_cut_off_undos). An undo tried again replaces a temporary file left
// over; one that another undo of the call is writing, or a file that a noted undo has changed
// already, makes it fail with "call {} is being undone by another request; try again once it has
// finished". A created file that something else
// has taken the place of (a link, a folder, a FIFO) is left alone and the undo refused, and a
// path inside the data home is refused. Returns "{path}: {what was done}".
Result<std::string> undo_tool_call(Store& store, const std::filesystem::path& data_home,
                                   std::string_view call_id, bool force);

// At a start where no other process can be undoing: each undo still noted is finished or dropped
// by what its file holds. A file as it was before its call (the previous content, or a created
// file gone) gets the record the undo would have made; any other leaves the call as it was. The
// temporary file each left is removed. A note is kept for the next start only when the store
// fails.
void settle_cut_off_undos(Store& store);

// Never set by the program: tests stop an undo here, once the restored content is whole in its
// temporary file (given by its path) and before the rename, to kill the process at that moment.
// Set before any undo runs.
void set_undo_pause(std::function<void(const std::filesystem::path& temporary)> pause);

// Never set by the program: tests stop an undo here, once the file is restored or removed and
// before the undo is recorded, to kill the process at that moment. Set before any undo runs.
void set_undo_record_pause(std::function<void(const std::filesystem::path& target)> pause);

}  // namespace brenvik::tools
