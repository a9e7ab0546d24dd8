#include "core/agent/stranded_calls.h"

#include <atomic>
#include <memory>

#include "base/json_members.h"
#include "base/json_writer.h"
#include "core/agent/gate.h"
#include "core/agent/run.h"
#include "core/tools/builtin_tools.h"
#include "ledger/event_kinds.h"
#include "ledger/risk.h"
#include "store/approvals.h"
#include "store/ledger_reads.h"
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

// Why the calls the session's latest run left never ran: that run failed (the store refused a
// write, say) and its process went on, or the process stopped under it.
Result<std::string_view> not_run_reason(StoreTransaction& tx, const std::string& session) {
  std::optional<JsonValue> end = TRY(latest_run_end(tx, session));
  if (end && optional_string_member(*end, "outcome") == kRunFailed)
    return kRunFailedReason;
  return kNotRunReason;
}

}  // namespace

Result<std::vector<StrandedCall>> describe_stranded_calls(Store& store,
                                                          const std::filesystem::path& data_home,
                                                          const std::string& session,
                                                          std::vector<ToolUsePart> calls) {
  std::vector<StrandedCall> described;
  if (calls.empty())
    return described;
  Session row = TRY(get_session(store, session));
  // No MCP server is connected yet, so only a built-in tool has a preview here.
  tools::ToolContext context{
      row.id,  row.workspace, data_home, store, std::make_shared<std::atomic<bool>>(false),
      nullptr, nullptr};
  for (ToolUsePart& use : calls) {
    std::string risk = "unknown";
    if (const tools::BuiltinTool* tool = tools::find_builtin_tool(use.name))
      if (auto preview = tool->preview(context, use.input))
        risk = risk_name(preview->risk);
    described.push_back(StrandedCall{std::move(use), std::move(risk)});
  }
  return described;
}

Result<bool> close_stranded_calls(StoreTransaction& tx, const std::string& session,
                                  const std::vector<StrandedCall>& calls, int64_t now) {
  bool expired = false;
  if (calls.empty())
    return expired;
  const std::string_view not_run = TRY(not_run_reason(tx, session));
  for (const StrandedCall& call : calls) {
    const std::string& id = call.use.id;
    // Carried out by the run before the model is asked again, never closed.
    if (TRY(approved_and_not_started(tx, session, id)))
      continue;
    std::optional<ToolCall> row = TRY(find_tool_call(tx, id));
    if (!row) {
      // The run ended between the answer and this call's turn at the gate.
      TRY(propose_tool_call(tx, session, id, call.use.name, to_json_text(call.use.input),
                            call.risk));
      TRY(deny(tx, id, kCallProposed, not_run));
      continue;
    }
    if (row->session_id != session)
      return fail(std::string(kActionsWaiting));
    std::optional<Approval> request = TRY(latest_approval_for_call(tx, id));
    if (request && request->state == "pending") {
      if (now <= request->expires_at)
        return fail(std::string(kActionsWaiting));
      // Nobody can decide it any more: refused as a resumed run would, rather than left to
      // refuse every later message.
      TRY(refuse_expired_call(tx, id, now));
      expired = true;
      continue;
    }
    if (row->state == kCallProposed || row->state == kCallApproved) {
      TRY(deny(tx, id, row->state, not_run));
    } else if (row->state == kCallPending) {
      // Refused while no run waited for the decision, and stopped before a run took it up.
      bool refused = request && request->state == "deny";
      TRY(deny(tx, id, kCallPending, refused ? kUserRefused : not_run));
    } else {
      // Still running, or settled without its result reaching the conversation.
      return fail(std::string(kActionsWaiting));
    }
  }
  return expired;
}

}  // namespace brenvik::agent
