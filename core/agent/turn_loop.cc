/*
 * Runs a session as a loop of passes. Each pass reads the session row, the history and its
 * vertical afresh, then does one of these things: it settles tool calls the last answer left
 * unanswered, ends when there is nothing to answer, stops at a turn limit, compacts an oversized
 * conversation, or streams one model request and records the answer. One shared stale flag is made
 * per run and handed to every tool context. A publish follows each settled call and each recorded
 * answer or model failure.
 */
#include "core/agent/turn_loop.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <unordered_set>

#include "base/id.h"
#include "base/utf8.h"
#include "core/agent/compaction.h"
#include "core/agent/conversation.h"
#include "core/agent/gate.h"
#include "core/agent/limits.h"
#include "core/agent/run_guard.h"
#include "core/agent/system_prompt.h"
#include "core/agent/tool_list.h"
#include "core/agent/vertical_prompt.h"
#include "core/vertical/levels.h"
#include "store/append.h"
#include "store/sessions.h"
#include "store/tool_calls.h"

namespace brenvik::agent {

namespace {

// True when the parts hold at least one text part.
bool has_text(const std::vector<Part>& parts) {
  return std::any_of(parts.begin(), parts.end(),
                     [](const Part& p) { return std::holds_alternative<TextPart>(p); });
}

// A refusal without text gets the declined notice so the answer is not empty; a refusal with text
// is kept as is. An answer cut off at the token limit loses every tool use, so no call of it is
// left for the next pass to settle, and it ends with the cut-off note.
void adjust_for_stop(providers::ChatResponse& answer) {
  if (answer.stop == providers::kStopRefusal && !has_text(answer.parts)) {
    answer.parts.emplace_back(TextPart{std::string(kDeclinedText)});
  } else if (answer.stop == providers::kStopMaxTokens) {
    std::erase_if(answer.parts,
                  [](const Part& p) { return std::holds_alternative<ToolUsePart>(p); });
    answer.parts.emplace_back(TextPart{std::string(kCutOffText)});
  }
}

// A service may repeat a call id: one of an earlier call, of this session or another, or twice in
// one answer. The gate would find the old call and settle nothing, leaving the call open for good,
// so such a call gets a fresh id before the answer is recorded.
Result<void> fresh_call_ids(Store& store, std::vector<Part>& parts) {
  // The ids this answer has used so far, after any renaming.
  std::unordered_set<std::string> seen;
  for (Part& part : parts) {
    auto* use = std::get_if<ToolUsePart>(&part);
    if (!use)
      continue;
    bool taken = seen.contains(use->id);
    if (!taken) {
      // The store is asked only when the answer has not already used the id; NotFound means the id
      // is free, and any other error stops before the answer is recorded.
      auto found = get_tool_call(store, use->id);
      if (!found && !found.error().is(ErrorKind::NotFound))
        return tl::unexpected(found.error());
      taken = found.has_value();
    }
    // Example: two parts with id b that the store does not know: the first keeps b, the second
    // gets a new id; an id the store holds is replaced even on its first use.
    if (taken)
      use->id = new_id("call");
    seen.insert(use->id);
  }
  return {};
}

// Settles the calls in order; Waiting when one must wait, none when all went on.
Result<std::optional<RunOutcome>> settle_calls(Agent& agent, const Session& row,
                                               const std::vector<ToolUsePart>& calls,
                                               const std::shared_ptr<std::atomic<bool>>& stale,
                                               const Vertical* vertical, std::stop_token cancel) {
  // All calls of the pass share one context, and with it the run's stale flag and the vertical.
  tools::ToolContext context{row.id, row.workspace,   agent.data_home, agent.store,
                             stale,  agent.mcp.get(), vertical};
  for (const ToolUsePart& call : calls) {
    // TRY returns the error of the first failing call, and calls after it are not handled.
    bool go_on =
        TRY(handle_tool_call(agent, context, call.id, call.name, call.input, cancel, vertical));
    // Published after each call, so each settled call is visible before the next one starts.
    agent.publish(row.id);
    // The calls after a waiting one stay unanswered and come back as open on a later pass.
    if (!go_on)
      return RunOutcome::Waiting;
  }
  return std::nullopt;
}

}  // namespace

Result<std::optional<RunOutcome>> settle_open_calls(Agent& agent, const std::string& session,
                                                    SessionHistory& history,
                                                    const std::vector<ToolUsePart>& calls,
                                                    std::stop_token cancel) {
  // The row, the history and the vertical are read afresh, so the settling sees the session as it
  // stands.
  Session row = TRY(get_session(agent.store, session));
  TRY(history.refresh(agent.store));
  std::optional<Vertical> vertical =
      TRY(load_session_vertical(agent.data_home, history.events(), session));
  // A new flag, set to true and not shared with any running loop.
  auto graph_stale = std::make_shared<std::atomic<bool>>(true);
  return settle_calls(agent, row, calls, graph_stale, vertical ? &*vertical : nullptr,
                      std::move(cancel));
}

Error record_model_failed(Agent& agent, const ModelCall& call, const Error& failure) {
  // The failure is published only when its record was appended, and it is returned either way.
  if (record_model_failure(call, failure.message()))
    agent.publish(call.session);
  return failure;
}

Result<RunOutcome> turn_loop(Agent& agent, const std::string& session, SessionHistory& history,
                             std::stop_token cancel) {
  // One flag for the whole run, starting true, reaching the tools through each pass's context.
  auto graph_stale = std::make_shared<std::atomic<bool>>(true);
  for (uint32_t pass = 0;; ++pass) {
    // Every pass counts, whether it settles calls, compacts or asks the model, so kMaxPasses
    // bounds all of them.
    if (pass >= kMaxPasses)
      return fail("stopped after " + std::to_string(kMaxPasses) + " steps without finishing");
    if (cancel.stop_requested())
      return RunOutcome::Waiting;
    // Read afresh each pass so that events recorded in the previous pass, such as settled calls,
    // shape this one.
    Session row = TRY(get_session(agent.store, session));
    TRY(history.refresh(agent.store));
    std::optional<Vertical> vertical =
        TRY(load_session_vertical(agent.data_home, history.events(), session));
    const Vertical* active = vertical ? &*vertical : nullptr;
    const std::vector<Message>& messages = *TRY(history.conversation(agent.store));

    // Open calls are settled before any model request; continue starts a new pass that reads their
    // results.
    std::vector<ToolUsePart> open = unanswered_tool_calls(messages);
    if (!open.empty()) {
      if (auto paused = TRY(settle_calls(agent, row, open, graph_stale, active, cancel)))
        return *paused;
      continue;
    }
    // Either there is no conversation yet, or the model spoke last without any open tool call,
    // since those were settled above.
    if (messages.empty() || messages.back().role == Role::Assistant)
      return RunOutcome::Done;

    if (TRY(check_turn_limits(agent, session)) == LimitVerdict::Stop)
      return RunOutcome::LimitReached;
    // Limits are checked before compacting, so an oversized conversation is not compacted once the
    // run must stop.
    if (conversation_size(messages) > agent.context_limit) {
      // A limit report may have been recorded since the pass began.
      TRY(history.refresh(agent.store));
      CompactionResult compacted =
          TRY(compact_conversation(agent, row, messages, history.events(), cancel));
      // After compaction a new pass reads the shorter conversation; other results go on to the
      // request with the conversation as it is.
      if (compacted == CompactionResult::Compacted)
        continue;
      // A summary attempt that gave nothing may still have been counted, so the limits are checked
      // again.
      if (compacted == CompactionResult::NoSummary &&
          TRY(check_turn_limits(agent, session)) == LimitVerdict::Stop)
        return RunOutcome::LimitReached;
    }

    providers::ChatRequest request;
    request.model = row.model;
    request.system = TRY(system_prompt(agent, row));
    // The level comes from the events already read, so building the prompt needs no second read of
    // the store.
    if (active)
      request.system += vertical_prompt_texts(*active, history.events(), agent.clock());
    // Rebuilt each pass, because the vertical can change between passes.
    request.tools = turn_tools(agent.mcp.get(), active);
    request.messages = messages;
    request.max_tokens = agent.max_tokens;

    // The request gets a stop of its own so that a failing partial hook can end it too.
    std::stop_source request_stop;
    // While this callback lives, cancelling the run also stops the request; it is unregistered at
    // the end of the pass.
    std::stop_callback forward(cancel, [&] { request_stop.request_stop(); });
    std::optional<Error> hook_failure;
    providers::TextSink sink = [&](std::string_view fragment) {
      // Once the hook has failed, later fragments are dropped, so it is not called again.
      if (!agent.on_partial || hook_failure)
        return;
      // guard_run gives the hook's failure back as an error result, which then ends the request.
      auto called = guard_run([&]() -> Result<void> {
        agent.on_partial(session, fragment);
        return {};
      });
      if (!called) {
        hook_failure = called.error();
        request_stop.request_stop();
      }
    };
    const ModelCall call{agent.store, session, row.model, std::chrono::steady_clock::now()};
    Result<providers::ChatResponse> answer =
        agent.provider->stream(request, sink, request_stop.get_token());
    // Cancellation comes before a hook failure and before the answer, and nothing is recorded for
    // the request.
    if (cancel.stop_requested())
      return RunOutcome::Waiting;
    // A hook failure is returned even when the stream succeeded, and the answer is then not
    // recorded.
    if (hook_failure)
      return tl::unexpected(*hook_failure);
    if (!answer)
      return tl::unexpected(record_model_failed(agent, call, answer.error()));

    // The order matters: cutting tool uses from a truncated answer comes first, then the remaining
    // ids are made unique, and only then is the answer recorded.
    adjust_for_stop(*answer);
    TRY(fresh_call_ids(agent.store, answer->parts));
    JsonValue usage = answer_usage(call, agent.prices, *answer, agent.clock());
    // The usage record names the vertical, or is null outside one.
    usage["vertical"] = active ? JsonValue(vertical_label(*active)) : JsonValue(nullptr);
    TRY(record_model_answer(call, *answer, std::move(usage)));
    // The next pass either settles this answer's tool calls or ends with Done.
    agent.publish(session);
  }
}

}  // namespace brenvik::agent
