/*
 * Starts and ends runs in the session ledger. A user message is recorded together with a run start
 * in one transaction, after stranded tool calls are settled and left runs are ended; the run then
 * publishes and hands the session to the turn loop. run_session reopens a run whose last boundary
 * was an end, guards the turn loop so exceptions become failures, and closes the run through
 * end_run. recorded_outcome reads those outcomes back, pairing with the strings that end_run and
 * end_left_runs write.
 */
#include "core/agent/run.h"

#include <algorithm>

#include "base/id.h"
#include "base/json_members.h"
#include "base/utf8.h"
#include "core/agent/conversation.h"
#include "core/agent/model_calls.h"
#include "core/agent/run_guard.h"
#include "core/agent/stranded_calls.h"
#include "core/agent/turn_loop.h"
#include "core/plans/plans.h"
#include "core/plans/run_records.h"
#include "ledger/event_kinds.h"
#include "store/append.h"

namespace brenvik::agent {

namespace {

// The outcome strings of a run that finished or hit a spending limit; recorded_outcome maps them
// back to Done and LimitReached.
constexpr std::string_view kEndedDone = "done";
constexpr std::string_view kEndedStopped = "stopped";

// Cuts the error to kEventErrorChars scalars, so that every failed end, whether from end_run,
// end_failed_run or record_unstarted_run, has the same bounded shape.
JsonValue failed_end(const std::string& run, const Error& error) {
  return {{"error", std::string(cut_scalars(error.message(), kEventErrorChars))},
          {"outcome", kRunFailed},
          {"run", run}};
}

// Closes the run with the result; a failed append is left to the agent's owner (unrecorded_end),
// and an exception of the publication that follows it is dropped: the run is closed either way.
void end_run(Agent& agent, const std::string& session, const std::string& run,
             const Result<RunOutcome>& result) {
  JsonValue data = {{"run", run}};
  if (!result) {
    data = failed_end(run, result.error());
  } else if (*result == RunOutcome::Done) {
    data["outcome"] = kEndedDone;
  } else if (*result == RunOutcome::LimitReached) {
    data["outcome"] = kEndedStopped;
  } else {
    // Waiting leaves the run open to be resumed, so nothing is appended or published.
    return;
  }
  if (auto appended = append_event(agent.store, session, kind::kRunEnded, "system", data);
      !appended) {
    // The end is kept on the agent and nothing is published, since no new event exists to show.
    agent.unrecorded_end = UnrecordedEnd{run, appended.error()};
    return;
  }
  (void)guard_run([&]() -> Result<void> {
    agent.publish(session);
    return {};
  });
}

}  // namespace

Result<size_t> end_left_runs(StoreTransaction& tx, const std::string& session, bool expired) {
  std::vector<OpenRun> open = TRY(session_runs_without_end(tx, session));
  for (size_t i = 0; i < open.size(); ++i) {
    // Only the last open run takes the expired outcome, and only when expired is set: with three
    // open runs and expired true, the first two are cut off and the third is expired.
    std::string_view outcome = expired && i + 1 == open.size() ? plans::kRunExpired : kRunCutOff;
    TRY(append_in_transaction(tx, session, kind::kRunEnded, "system",
                              {{"outcome", outcome}, {"run", open[i].run}}));
  }
  return open.size();
}

std::optional<Result<RunOutcome>> recorded_outcome(const JsonValue& data) {
  std::optional<std::string> outcome = optional_string_member(data, "outcome");
  // A missing outcome compares unequal to every constant and falls through to none.
  if (outcome == kEndedDone)
    return RunOutcome::Done;
  if (outcome == kEndedStopped)
    return RunOutcome::LimitReached;
  if (outcome == plans::kRunExpired)
    return RunOutcome::Waiting;
  if (outcome == kRunCutOff)
    return tl::unexpected(Error(std::string(kRunCutOffText)));
  // A failed end without a string error is not read as a failure and gives none.
  if (outcome == kRunFailed)
    if (std::optional<std::string> error = optional_string_member(data, "error"))
      return tl::unexpected(Error(std::move(*error)));
  return std::nullopt;
}

Result<RecordedMessage> record_user_message(Store& store, const std::filesystem::path& data_home,
                                            const std::string& session, const std::string& text) {
  // The run id is made before the write, so the returned value and the kRunStarted event carry the
  // same id.
  RecordedMessage recorded{0, new_id("run"), 0};
  TRY(guard_run([&]() -> Result<void> {
    // Calls of the last answer without a result were left by a process or a run that is gone:
    // this run holds the session. Those the person approved stay open for the run to carry out;
    // the others are closed with the message, or the message is refused.
    std::vector<ToolUsePart> open = TRY(open_tool_calls(store, session));
    // The calls are described outside the write, since describing runs built-in tool previews;
    // only the closing happens inside the transaction.
    std::vector<StrandedCall> stranded =
        TRY(describe_stranded_calls(store, data_home, session, std::move(open)));
    TRY(store.write([&](StoreTransaction& tx) -> Result<void> {
      std::optional<LedgerHead> head = TRY(ledger_head(tx));
      // An empty ledger has no head and counts as 0, so a publication from there covers every
      // event.
      recorded.before = head ? head->seq : 0;
      bool expired = TRY(close_stranded_calls(tx, session, stranded, now_ms()));
      // The expired flag from closing the calls decides whether the latest left run gets
      // plans::kRunExpired.
      TRY(end_left_runs(tx, session, expired));
      AppendedEvent message = TRY(append_blob_event(tx, session, kind::kMsgUser, "human", "content",
                                                    text, JsonValue::object()));
      TRY(append_in_transaction(tx, session, kind::kRunStarted, "system", {{"run", recorded.run}}));
      recorded.seq = message.seq;
      return {};
    }));
    return {};
  }));
  return recorded;
}

Result<RunOutcome> run_recorded_message(Agent& agent, const std::string& session,
                                        const RecordedMessage& recorded, std::stop_token cancel) {
  // An agent made after the message was recorded starts past it.
  if (agent.published_seq.load() > recorded.before)
    agent.published_seq = recorded.before;
  // Publishing is guarded, so an exception becomes a failure that ends the run failed instead of
  // leaving it open.
  auto published = guard_run([&]() -> Result<void> {
    agent.publish(session);
    return {};
  });
  if (!published) {
    Result<RunOutcome> failed = tl::unexpected(published.error());
    end_run(agent, session, recorded.run, failed);
    return failed;
  }
  return run_session(agent, session, std::move(cancel));
}

Result<RunOutcome> run_user_message(Agent& agent, const std::string& session,
                                    const std::string& text, std::stop_token cancel) {
  RecordedMessage recorded = TRY(record_user_message(agent.store, agent.data_home, session, text));
  return run_recorded_message(agent, session, recorded, std::move(cancel));
}

Result<AppendedEvent> end_failed_run(Store& store, const std::string& session,
                                     const std::string& run, const Error& error) {
  return append_event(store, session, kind::kRunEnded, "system", failed_end(run, error));
}

Result<uint64_t> record_unstarted_run(Store& store, const std::string& session,
                                      const std::string& text, const Error& error) {
  return store.write([&](StoreTransaction& tx) -> Result<uint64_t> {
    AppendedEvent message = TRY(append_blob_event(tx, session, kind::kMsgUser, "human", "content",
                                                  text, JsonValue::object()));
    const std::string run = new_id("run");
    TRY(append_in_transaction(tx, session, kind::kRunStarted, "system", {{"run", run}}));
    TRY(append_in_transaction(tx, session, kind::kRunEnded, "system", failed_end(run, error)));
    return message.seq;
  });
}

Result<RunOutcome> run_session(Agent& agent, const std::string& session, std::stop_token cancel) {
  SessionHistory history = TRY(SessionHistory::read(agent.store, session));
  const std::vector<StoredEvent>& events = history.events();
  std::optional<std::string> run = plans::latest_run_id(events);
  // When the newest boundary is an end, the latest run had been closed, and a start marked resumed
  // reopens it before the loop runs.
  auto boundary = std::find_if(events.rbegin(), events.rend(), [](const StoredEvent& e) {
    return e.kind == kind::kRunStarted || e.kind == kind::kRunEnded;
  });
  if (run && boundary != events.rend() && boundary->kind == kind::kRunEnded)
    TRY(append_event(agent.store, session, kind::kRunStarted, "system",
                     {{"resumed", true}, {"run", *run}}));

  Result<RunOutcome> result = guard_run([&]() -> Result<RunOutcome> {
    if (agent.start_mcp && !agent.mcp) {
      // What the run recorded so far goes out before the servers are waited for.
      agent.publish(session);
      agent.mcp = agent.start_mcp(cancel);
    }
    return turn_loop(agent, session, history, cancel);
  });
  // Without a known run id there is nothing to close, and the result is returned as it is.
  if (run)
    end_run(agent, session, *run, result);
  return result;
}

}  // namespace brenvik::agent
