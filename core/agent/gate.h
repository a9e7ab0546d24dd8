#pragma once

// The gate every tool call of the model passes before and after it runs.

#include <stop_token>
#include <string>

#include "base/json_writer.h"
#include "base/result.h"
#include "core/agent/agent.h"
#include "core/tools/tool_context.h"

namespace brenvik::agent {

// Settles one call: true when it is settled and the turn goes on, false when the run must pause
// with the call pending. No tool is offered yet, so every new call is recorded with the risk
// "unknown" and denied as an unknown tool; a call found from an earlier run is denied likewise.
Result<bool> handle_tool_call(Agent& agent, const tools::ToolContext& context,
                              const std::string& call_id, const std::string& tool,
                              const JsonValue& input, std::stop_token cancel);

}  // namespace brenvik::agent
