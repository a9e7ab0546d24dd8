#pragma once

// What a process killed on the data home leaves behind, and its removal: the tool calls it left
// executing, the temporary files of its writes and undos cut off before their rename, the undos
// cut off before their record, and the folders of skill builds cut off while they saved. Settling
// them is safe only where nothing still writes them: the whole sweep only while this process holds
// the data home alone (HomeLock::exclusive), one session's interrupted writes once its run is
// claimed.

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "store/store.h"

namespace brenvik::daemon {

// After `call_ids` were marked interrupted: removes the temporary file each write_file among them
// may have left beside its target (tools::remove_write_leftover with its session's workspace and
// its "path" argument). A call whose record, arguments or session cannot be read is skipped.
void remove_interrupted_writes(Store& store, const std::vector<std::string>& call_ids);

// At a start that holds the data home alone: every call left executing becomes interrupted, and
// what the writes among them left is removed; each undo still noted in the store as under way
// (tools::kUndoWritingKey) is recorded or dropped by whether it changed its file or by what the
// file holds, and what it left beside the file removed (tools::settle_cut_off_undos, which a
// process left alone later runs too); every skill folder a build left
// unfinished (skills::remove_build_leftovers); a skill whose build was cut off before it
// recorded it gets its record (skills::record_unrecorded_skills). Fails with the store's error
// when the calls cannot be marked; removals and records are best effort.
Result<void> sweep_data_home(Store& store, const std::filesystem::path& data_home);

}  // namespace brenvik::daemon
