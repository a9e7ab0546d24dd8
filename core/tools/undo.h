#pragma once

// Putting back a file that write_file changed.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "store/store.h"

namespace brenvik::tools {

// The meta key, followed by the call's id, of an undo under way: its claim of the call, noted
// before the file is judged, cleared together with the undo's record (or at once when the undo
// changes nothing).
inline constexpr std::string_view kUndoWritingKey = "undo_writing:";
// The meta key, followed by the call's id, of an undo that has changed the file: noted right after
// the rename or the removal, cleared together with the undo's record.
inline constexpr std::string_view kUndoChangedKey = "undo_changed:";

// Restores the content a finished write_file call replaced, or removes the file it created,
// while the file still holds exactly what the call wrote (or whatever it holds, with `force`). A
// call interrupted after its start recorded what undo needs is undone the same way while its file
// holds what it wrote; otherwise, forced or not, nothing is done: "the write never reached {path};
// nothing to undo" when the file is as it was before the call, else "{path} no longer holds what
// Harvenorquist wrote, and its write was cut off before it was recorded; nothing was done". One
// still executing is refused as one that cannot be undone.
// Before the file is judged, the undo claims the call: in one write transaction it fails with
// "call {} was already undone" once an undo is recorded, and with "call {} is being undone by
// another request; try again once it has finished" while another undo (of this process or
// another) holds kUndoWritingKey and the call's id, which a kill leaves until a settle
// (settle_cut_off_undos). Restores atomically through a temporary file named after the call
// (write_temporary_name), keeping the file's mode; a link at the path is replaced, never
// followed; a temporary file left over is replaced. Once the file is changed the store also holds
// kUndoChangedKey and the call's id; the undo's record (kind::kUndoApplied) clears both. When that
// record fails, the undo is settled at once, and while the store cannot take that either it is
// kept for settle_own_undos and the next undo of the call, which record it once the store can. A
// created file that something else has taken the place of (a link, a folder, a FIFO) is left alone
// and the undo refused, and a path inside the data home is refused. Returns "{path}: {what was
// done}".
Result<std::string> undo_tool_call(Store& store, const std::filesystem::path& data_home,
                                   std::string_view call_id, bool force);

// An undo.applied recorded by a settle rather than by the undo itself: the call's session and the
// event's seq, so that the window can be told.
struct SettledUndo {
  std::string session;
  uint64_t seq = 0;
};

// What a settle recorded, and whether it left a note to settle later: one an undo of this process
// works on now, or one the store could not settle.
struct UndoSettle {
  std::vector<SettledUndo> recorded;
  bool left = false;
};

// Where no other process can be undoing (this one holds the data home alone): each undo still
// noted and not under way in this process is finished or dropped. One noted as having changed its
// file (or known here to have changed it), or whose file is as it was before its call (the
// previous content, or a created file gone), gets the record the undo would have made; any other
// leaves the call as it was. The temporary file each left is removed. A note is kept for the next
// settle only when the store fails or an undo of this process works on its call.
UndoSettle settle_cut_off_undos(Store& store);

// Records the undos of this process that changed their file while the store could not record them
// (its disk full), where the store now takes them; the undo's own next try does too.
UndoSettle settle_own_undos(Store& store);
// Whether this process has such undos left to record.
bool own_undos_unrecorded();

// Never set by the program: tests stop an undo here, once the restored content is whole in its
// temporary file (given by its path) and before the rename, to kill the process at that moment.
// Set before any undo runs.
void set_undo_pause(std::function<void(const std::filesystem::path& temporary)> pause);

// Never set by the program: tests stop an undo here, once the file is restored or removed and
// before the undo is recorded, to kill the process at that moment. Set before any undo runs.
void set_undo_record_pause(std::function<void(const std::filesystem::path& target)> pause);

}  // namespace brenvik::tools
