#pragma once

// The two ways a run of a session begins.

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/agent/agent.h"
#include "core/agent/conversation.h"
#include "store/append.h"

namespace brenvik::agent {

inline constexpr std::string_view kActionsWaiting =
    "this session has actions waiting; resume it before sending a new message";

// A new user message recorded as the beginning of its run: the message's seq, the run's id, and
// the ledger's head before the transaction that recorded it (the run publishes from there).
struct RecordedMessage {
  uint64_t seq = 0;
  std::string run;
  uint64_t before = 0;
};

// Records a new user message, holding the session: of the tool calls of the last answer that
// have no result, leaves those the person approved and that have not started to the run, closes
// the others as not run (stranded_calls.h), ends the session's runs without an end (nobody
// goes on with them: the one whose call was refused for an expired request with
// plans::kRunExpired, any other as cut off, kRunCutOff), and records kind::kMsgUser and
// kind::kRunStarted with a new run id with them, in one transaction; or refuses with
// kActionsWaiting, recording nothing, while one of them waits for a decision or still runs. Reads
// the last answer and what followed it (open_tool_calls), never the whole history, and publishes
// nothing.
Result<RecordedMessage> record_user_message(Store& store, const std::filesystem::path& data_home,
                                            const std::string& session, const std::string& text);

// The run of a recorded message: publishes what was recorded (a failure to do so ends the run
// failed), then goes on as run_session, whose turn loop carries out the calls the person approved
// before the model is asked. The conversation keeps each result right after its call. The agent
// may be made before or after the message was recorded.
Result<RunOutcome> run_recorded_message(Agent& agent, const std::string& session,
                                        const RecordedMessage& recorded, std::stop_token cancel);

// A run that begins with a new user message: record_user_message, then run_recorded_message.
Result<RunOutcome> run_user_message(Agent& agent, const std::string& session,
                                    const std::string& text, std::stop_token cancel);

// Closes, with kind::kRunEnded failed with the error, a run that could not go on (no agent, no
// thread) or whose end the store could not record; fails with the store's error. Publishes
// nothing.
Result<AppendedEvent> end_failed_run(Store& store, const std::string& session,
                                     const std::string& run, const Error& error);

// A run that could not even start (no provider, no prices): records the message, kind::kRunStarted
// and kind::kRunEnded failed with the error in one transaction, as a run that failed at once, so
// that the session itself tells what happened. Returns the seq of the message's event.
Result<uint64_t> record_unstarted_run(Store& store, const std::string& session,
                                      const std::string& text, const Error& error);

// The outcome of the kind::kRunEnded of a run that failed; its "error" says why.
inline constexpr std::string_view kRunFailed = "failed";
// The outcome of the kind::kRunEnded that a later start records for a run the application's close
// cut off (daemon/cut_off_runs.h), which no run records of itself.
inline constexpr std::string_view kRunCutOff = "interrupted";
// The text a person reads for that end.
inline constexpr std::string_view kRunCutOffText =
    "Interrupted: the application closed before this run ended.";
// The outcome of the kind::kRunEnded that a start records for a run its session went on without (a
// later run began while it was open, as after a kill an older version never ended): no line, no
// notice, since the transcript marks such a run where the next one begins.
inline constexpr std::string_view kRunSuperseded = "superseded";

// Step (see store/store.h): ends, with kind::kRunEnded, the session's runs without an end
// (session_runs_without_end), which nobody goes on with (the caller holds the session): the
// latest one with plans::kRunExpired when `expired` (it paused on requests whose calls were just
// refused for expiring), every other as cut off (kRunCutOff). How many it ended.
Result<size_t> end_left_runs(StoreTransaction& tx, const std::string& session, bool expired);

// What a kind::kRunEnded event's data records of its run's end: Done for "done", LimitReached for
// "stopped", Waiting for plans::kRunExpired (the run had paused on its request), the recorded error
// text for "failed" and kRunCutOffText for kRunCutOff; none for anything else.
std::optional<Result<RunOutcome>> recorded_outcome(const JsonValue& data);

// One run: reopens a closed run (kind::kRunStarted with "resumed"), starts the MCP servers through
// `agent.start_mcp` when set and not started yet, runs the turn loop and, when a run is known,
// closes it with kind::kRunEnded unless the outcome is Waiting. Only Waiting leaves the run open:
// any failure below, an exception included, is recorded as "failed". An end the store cannot
// record is left in `agent.unrecorded_end`.
Result<RunOutcome> run_session(Agent& agent, const std::string& session, std::stop_token cancel);

}  // namespace brenvik::agent
