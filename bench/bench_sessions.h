#pragma once

// For benchmark programs that need sessions as a user leaves them: messages, answers and tool
// calls, recorded through the store's own operations, so that the calls and the approvals of
// every session are in their tables as well as in the ledger.

#include <cstdint>
#include <string>

#include "base/id.h"
#include "core/message.h"
#include "ledger/approval.h"
#include "ledger/event_kinds.h"
#include "store/append.h"
#include "store/approvals.h"
#include "store/store.h"
#include "store/tool_calls.h"

namespace brenvik::bench {

// Events one exchange records: 9, and 10 when the call was asked for.
inline int64_t exchange_events(int64_t n) {
  return n % 3 == 0 ? 10 : 9;
}

// One exchange of a session, the n-th of the ledger: a message, a run, an answer of 2 KB that
// calls read_file (every third call asked for and approved by the person, the others allowed by
// the policy), the call carried out, a closing answer, the run's end.
inline Result<void> record_exchange(StoreTransaction& tx, const std::string& session, int64_t n) {
  const std::string call = new_id("call");
  const std::string number = std::to_string(n);
  TRY(append_blob_event(tx, session, kind::kMsgUser, "human", "content",
                        "please look at file " + number + " and tell me what it does",
                        JsonValue::object()));
  const std::string run = new_id("run");
  TRY(append_in_transaction(tx, session, kind::kRunStarted, "system", {{"run", run}}));
  TRY(append_blob_event(
      tx, session, kind::kModelResponse, "agent", "content",
      serialize_parts({TextPart{std::string(2000, 'w') + number},
                       ToolUsePart{call, "read_file", JsonValue{{"path", "src/" + number}}}}),
      {{"model", "mock"}, {"cost_micro_usd", 10}}));
  TRY(propose_tool_call(tx, session, call, "read_file", "{\"path\":\"src/" + number + "\"}",
                        "read"));
  if (n % 3 == 0) {
    Approval asked = TRY(request_approval(tx, call, kApprovalTimeToLiveMs,
                                          JsonValue{{"summary", "read src/" + number}}));
    TRY(decide_approval(tx, sign_decision(tx.key(), asked.request_hash, Decision::Approve)));
  } else {
    TRY(transition_tool_call(tx, call, {std::string(kCallProposed)}, kCallApproved,
                             kind::kPolicyDecided, "system",
                             {{"decision", "allow"}, {"grant_id", "workspace-0"}}));
  }
  TRY(transition_tool_call(tx, call, {std::string(kCallApproved)}, kCallExecuting,
                           kind::kToolStarted, "agent", JsonValue::object()));
  TRY(finish_tool_call(tx, call, true, "line one of the file\nline two " + number, std::nullopt,
                       JsonValue::object()));
  TRY(append_blob_event(tx, session, kind::kModelResponse, "agent", "content",
                        serialize_parts({TextPart{"it reads file " + number}}),
                        {{"model", "mock"}, {"cost_micro_usd", 10}}));
  TRY(append_in_transaction(tx, session, kind::kRunEnded, "system",
                            {{"outcome", "done"}, {"run", run}}));
  return {};
}

}  // namespace brenvik::bench
