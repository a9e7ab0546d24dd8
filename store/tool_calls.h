#pragma once

// Tool calls and their states. Every move checks the call's current state, records its event and
// updates the row in one transaction, so two parties can never move one call from the same state
// (the events are those of ledger/event_kinds.h):
//
//   proposed -> approved (kPolicyDecided) | pending (kApprovalRequested) | denied
//   pending  -> approved (kApprovalDecided) | denied
//   approved -> executing (kToolStarted, with what its undo needs when it replaces a file)
//            | denied
//   executing -> finished (kToolFinished) | interrupted (kToolInterrupted)

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_writer.h"
#include "store/store.h"
#include "store/store_error.h"

namespace brenvik {

inline constexpr std::string_view kCallProposed = "proposed";
inline constexpr std::string_view kCallPending = "pending";
inline constexpr std::string_view kCallApproved = "approved";
inline constexpr std::string_view kCallExecuting = "executing";
inline constexpr std::string_view kCallFinished = "finished";
inline constexpr std::string_view kCallInterrupted = "interrupted";
inline constexpr std::string_view kCallDenied = "denied";

inline constexpr std::string_view kInterruptedReason = "process stopped while the tool was running";

struct ToolCall {
  std::string id;
  std::string session_id;
  std::string state;
  std::string tool;
  std::string args_hash;
  std::string risk;
  std::optional<std::string> undo_path;
  std::optional<std::string> undo_blob;  // previous content's blob hash, or "absent"
  bool undone = false;
  bool operator==(const ToolCall&) const = default;
};

// What a finished file write leaves for its undo: the file and its previous content's blob hash
// (or "absent" when the file did not exist).
struct UndoRecord {
  std::string path;
  std::string blob;
};

// ---- Steps (see store/store.h) ----

// Keeps the argument bytes as a blob, records kind::kToolProposed and inserts the call in state
// "proposed". Returns the args hash. A used call id or an unknown session is refused by the
// database and nothing remains.
Result<std::string> propose_tool_call(StoreTransaction& tx, std::string_view session,
                                      std::string_view call_id, std::string_view tool,
                                      std::string_view arguments, std::string_view risk);

// Moves the call from one of `allowed` to `to`, recording the caller's event (data with call_id
// set) in the call's session. InvalidState "call {id} is {state}, expected one of [\"a\", \"b\"]"
// when the call is elsewhere; result_seq is set for the final states. Returns the event's seq.
Result<uint64_t> transition_tool_call(StoreTransaction& tx, std::string_view call_id,
                                      const std::vector<std::string>& allowed, std::string_view to,
                                      std::string_view kind, std::string_view actor,
                                      JsonValue data);

// Moves an approved call to "executing" with kind::kToolStarted {call_id}. With `undo` (a file
// about to be written) the event also carries undo_blob and undo_path and the row keeps them,
// so that a write cut off before its result is recorded can still be undone. InvalidState as
// transition_tool_call otherwise.
Result<uint64_t> start_tool_call(StoreTransaction& tx, std::string_view call_id,
                                 const std::optional<UndoRecord>& undo);

// Records an executing call's result (kept as a blob) with kind::kToolFinished and moves it to
// "finished"; InvalidState "call {id} is {state}, expected executing" otherwise.
Result<uint64_t> finish_tool_call(StoreTransaction& tx, std::string_view call_id, bool ok,
                                  std::string_view result, const std::optional<UndoRecord>& undo,
                                  const JsonValue& extra);

// The call, or none.
Result<std::optional<ToolCall>> find_tool_call(StoreTransaction& tx, std::string_view call_id);

// The same, NotFound "tool call {id}" when there is none.
Result<ToolCall> get_tool_call(StoreTransaction& tx, std::string_view call_id);

// Claims the undo of a call and records kind::kUndoApplied: succeeds once per call, so two undos
// can never both restore; a second claim is InvalidState "call {id} was already undone", no such
// call the database layer's no-rows error (Database).
Result<void> mark_undone(StoreTransaction& tx, std::string_view call_id, std::string_view restored);

// At start-up: every call left "executing" by an earlier process becomes "interrupted" with its
// own kind::kToolInterrupted event. Returns their ids.
Result<std::vector<std::string>> interrupt_running_calls(StoreTransaction& tx);

// The same for one session's calls, when its run starts and no other can be running them.
Result<std::vector<std::string>> interrupt_session_calls(StoreTransaction& tx,
                                                         std::string_view session);

// The same among the given calls of the session only, each looked up by its id.
Result<std::vector<std::string>> interrupt_session_calls(StoreTransaction& tx,
                                                         std::string_view session,
                                                         const std::vector<std::string>& among);

// ---- The same, each in a transaction of its own ----

Result<std::string> propose_tool_call(Store& store, std::string_view session,
                                      std::string_view call_id, std::string_view tool,
                                      std::string_view arguments, std::string_view risk);
Result<uint64_t> transition_tool_call(Store& store, std::string_view call_id,
                                      const std::vector<std::string>& allowed, std::string_view to,
                                      std::string_view kind, std::string_view actor,
                                      JsonValue data);
Result<uint64_t> start_tool_call(Store& store, std::string_view call_id,
                                 const std::optional<UndoRecord>& undo);
Result<uint64_t> finish_tool_call(Store& store, std::string_view call_id, bool ok,
                                  std::string_view result, const std::optional<UndoRecord>& undo,
                                  const JsonValue& extra);
Result<ToolCall> get_tool_call(Store& store, std::string_view call_id);
Result<void> mark_undone(Store& store, std::string_view call_id, std::string_view restored);
Result<std::vector<std::string>> interrupt_running_calls(Store& store);
Result<std::vector<std::string>> interrupt_session_calls(Store& store, std::string_view session);
Result<std::vector<std::string>> interrupt_session_calls(Store& store, std::string_view session,
                                                         const std::vector<std::string>& among);

}  // namespace brenvik
