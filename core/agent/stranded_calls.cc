#include "core/agent/stranded_calls.h"

#include <atomic>
#include <memory>

#include "base/json_writer.h"
#include "core/agent/gate.h"
#include "core/agent/run.h"
#include "core/tools/builtin_tools.h"
#include "ledger/event_kinds.h"
#include "ledger/risk.h"
#include "store/approvals.h"
#include "store/sessions.h"
#include "store/tool_calls.h"

namespace brenvik::agent {

namespace {

Result<void> deny(StoreTransaction& tx, const std::string& call_id, std::string_view from,
                  std::string_view reason) {
  TRY(transition_tool_call(tx, call_id, {std::string(from)}, kCallDenied, kind::kToolDenied,
                           "system", {{"reason", reason}}));
  return {};
}

// Whether the person approved the session's call and the call has not started since.
Result<bool> approved_by_person(StoreTransaction& tx, const std::string& session,
                                const std::string& call_id) {
  std::optional<ToolCall> row = TRY(find_tool_call(tx, call_id));
  if (!row || row->session_id != session || row->state != kCallApproved)
    return false;
  std::optional<Approval> request = TRY(latest_approval_for_call(tx, call_id));
  return request && request->state == "approve";
}

}  // namespace

Result<std::vector<StrandedCall>> describe_stranded_calls(Agent& agent, const std::string& session,
                                                          std::vector<ToolUsePart> calls) {
  std::vector<StrandedCall> described;
  if (calls.empty())
    return described;
  Session row = TRY(get_session(agent.store, session));
  // No MCP server is connected yet, so only a built-in tool has a preview here.
  tools::ToolContext context{row.id,
                             row.workspace,
                             agent.data_home,
                             agent.store,
                             std::make_shared<std::atomic<bool>>(false),
                             nullptr,
                             nullptr};
  for (ToolUsePart& use : calls) {
    std::string risk = "unknown";
    if (const tools::BuiltinTool* tool = tools::find_builtin_tool(use.name))
      if (auto preview = tool->preview(context, use.input))
        risk = risk_name(preview->risk);
    described.push_back(StrandedCall{std::move(use), std::move(risk)});
  }
  return described;
}

Result<std::vector<ToolUsePart>> approved_stranded_calls(Store& store, const std::string& session,
                                                         const std::vector<ToolUsePart>& calls) {
  return store.snapshot([&](StoreTransaction& tx) -> Result<std::vector<ToolUsePart>> {
    std::vector<ToolUsePart> approved;
    for (const ToolUsePart& use : calls)
      if (TRY(approved_by_person(tx, session, use.id)))
        approved.push_back(use);
    return approved;
  });
}

Result<bool> close_stranded_calls(StoreTransaction& tx, const std::string& session,
                                  const std::vector<StrandedCall>& calls) {
  for (const StrandedCall& call : calls)
    if (TRY(approved_by_person(tx, session, call.use.id)))
      return false;
  for (const StrandedCall& call : calls) {
    const std::string& id = call.use.id;
    std::optional<ToolCall> row = TRY(find_tool_call(tx, id));
    if (!row) {
      // The process stopped between the answer and this call's turn at the gate.
      TRY(propose_tool_call(tx, session, id, call.use.name, to_json_text(call.use.input),
                            call.risk));
      TRY(deny(tx, id, kCallProposed, kNotRunReason));
      continue;
    }
    if (row->session_id != session)
      return fail(std::string(kActionsWaiting));
    std::optional<Approval> request = TRY(latest_approval_for_call(tx, id));
    if (request && request->state == "pending")
      return fail(std::string(kActionsWaiting));
    if (row->state == kCallProposed || row->state == kCallApproved) {
      TRY(deny(tx, id, row->state, kNotRunReason));
    } else if (row->state == kCallPending) {
      // Refused while no run waited for the decision, and stopped before a run took it up.
      bool refused = request && request->state == "deny";
      TRY(deny(tx, id, kCallPending, refused ? kUserRefused : kNotRunReason));
    } else {
      // Still running, or settled without its result reaching the conversation.
      return fail(std::string(kActionsWaiting));
    }
  }
  return true;
}

}  // namespace brenvik::agent
