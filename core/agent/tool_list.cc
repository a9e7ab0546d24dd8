/*
 * Assembles the tool specs offered to the model in one turn: the built-ins, then the specs served
 * by MCP connections, filtered by the session's vertical, with the activity_level spec appended
 * after filtering.
 */
#include "core/agent/tool_list.h"

#include "core/mcp/mcp_connections.h"
#include "core/tools/builtin_tools.h"

namespace brenvik::agent {

std::vector<providers::ToolSpec> tool_allowed(std::vector<providers::ToolSpec> tools,
                                              const Vertical& vertical) {
  // erase_if keeps the survivors' relative order, so filtering never reorders the list.
  std::erase_if(tools, [&](const providers::ToolSpec& spec) {
    return !vertical_offers_tool(vertical, spec.name);
  });
  return tools;
}

std::vector<providers::ToolSpec> turn_tools(const McpConnections* mcp, const Vertical* vertical) {
  // The MCP specs go after the built-ins, and the vertical's patterns filter both.
  std::vector<providers::ToolSpec> tools = tools::builtin_tool_specs();
  if (mcp) {
    std::vector<providers::ToolSpec> served = mcp_tool_specs(*mcp);
    tools.insert(tools.end(), served.begin(), served.end());
  }
  if (vertical) {
    tools = tool_allowed(std::move(tools), *vertical);
    std::vector<std::string> names = level_names(*vertical);
    // The spec is added after filtering, so the vertical's patterns cannot drop it; the tests
    // expect it to yield no spec with fewer than two names.
    std::vector<providers::ToolSpec> level = tools::activity_level_tool_spec(names);
    tools.insert(tools.end(), level.begin(), level.end());
  }
  return tools;
}

}  // namespace brenvik::agent
