/*
 * Sends one call to a built-in tool found by name, or to an MCP tool for names starting with
 * "mcp__". Errors are turned into failed outcomes for the gate.
 */
#include "core/tools/executor.h"

#include <string>

#include "core/tools/builtin_tools.h"
#include "core/tools/mcp_tools.h"

namespace brenvik::tools {

Result<ToolOutcome> execute_tool(const ToolContext& context, std::string_view name,
                                 const JsonValue& arguments, std::stop_token cancel,
                                 const CallPreview* checked) {
  const BuiltinTool* tool = find_builtin_tool(name);
  // Tools marked starts_itself call start themselves. Any other call, even an unknown name,
  // records its start without an undo record first, and a failing start stops it before it runs.
  if (context.start && !(tool && tool->starts_itself))
    TRY(context.start(std::nullopt));
  if (tool)
    return tool->execute(context, arguments, std::move(cancel), checked);
  if (name.starts_with("mcp__"))
    return execute_mcp_tool(context, name, arguments, std::move(cancel));
  return fail("unknown tool `" + std::string(name) + "`", ErrorKind::InvalidInput);
}

ToolOutcome execute_tool_outcome(const ToolContext& context, std::string_view name,
                                 const JsonValue& arguments, std::stop_token cancel,
                                 const CallPreview* checked) {
  auto executed = execute_tool(context, name, arguments, std::move(cancel), checked);
  if (executed)
    return std::move(*executed);
  // Only the message and ok are set; every other field keeps its default.
  ToolOutcome outcome;
  outcome.result = executed.error().message();
  outcome.ok = false;
  return outcome;
}

}  // namespace brenvik::tools
