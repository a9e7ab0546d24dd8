#include "core/agent/gate.h"

#include "store/tool_calls.h"

namespace brenvik::agent {

Result<bool> handle_tool_call(Agent& agent, const tools::ToolContext& context,
                              const std::string& call_id, const std::string& tool,
                              const JsonValue& input, std::stop_token) {
  std::string state;
  auto found = get_tool_call(agent.store, call_id);
  if (found) {
    state = found->state;
  } else if (found.error().kind() == StoreError::Kind::NotFound) {
    TRY(propose_tool_call(agent.store, context.session, call_id, tool, to_json_text(input),
                          "unknown"));
    state = std::string(kCallProposed);
  } else {
    return tl::unexpected(Error(found.error()));
  }
  TRY(transition_tool_call(agent.store, call_id, {state}, kCallDenied, "tool.denied", "system",
                           JsonValue{{"reason", "unknown tool `" + tool + "`"}}));
  return true;
}

}  // namespace brenvik::agent
