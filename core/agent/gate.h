#pragma once

// The gate every tool call of the model passes before and after it runs: the call is recorded,
// the vertical's rules and the policy judge it, a person decides where the policy asks, and a
// call that may run is started, executed and finished.

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"
#include "base/result.h"
#include "core/agent/agent.h"
#include "core/tools/tool_context.h"
#include "core/vertical/vertical.h"
#include "ledger/policy.h"
#include "store/sessions.h"

namespace brenvik::agent {

// The id of the implicit grant that lets reads inside the session's workspace through; it is
// never stored and never counted.
inline constexpr std::string_view kWorkspaceGrantId = "workspace-0";

// Why a call whose request the person refused did not run.
inline constexpr std::string_view kUserRefused = "the user refused this action";

// Settles one call: true when it is settled and the turn goes on, false when the run must pause
// with the call pending. A call found in the store (from an earlier pass) goes on from its
// stored state. Errors of the store, the mode or the level lookup fail the run.
Result<bool> handle_tool_call(Agent& agent, const tools::ToolContext& context,
                              const std::string& call_id, const std::string& tool,
                              const JsonValue& input, std::stop_token cancel,
                              const Vertical* vertical);

// Moves the call from `from` to "denied", recording kind::kToolDenied {call_id, reason}.
Result<void> deny_tool_call(Agent& agent, const std::string& call_id, std::string_view from,
                            const std::string& reason);

// Never set by the program (its requests last kApprovalTimeToLiveMs): tests and the harness give
// a person less time to decide, so that an expiry can be tried without waiting a quarter of an
// hour. Set before any run asks.
void set_approval_time_to_live(int64_t time_to_live_ms);

// Every stored grant in order of issue, then the implicit read grant of the session's
// workspace.
Result<std::vector<Grant>> policy_grants(Store& store, const Session& session);

}  // namespace brenvik::agent
