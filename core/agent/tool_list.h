#pragma once

// The tools the model is offered in one turn.

#include <vector>

#include "core/providers/provider.h"
#include "core/vertical/vertical.h"

namespace brenvik {
class McpConnections;
}

namespace brenvik::agent {

// Keeps, in order, the specs whose name a pattern of the vertical's tools list matches; a
// vertical without a list keeps every spec.
std::vector<providers::ToolSpec> tool_allowed(std::vector<providers::ToolSpec> tools,
                                              const Vertical& vertical);

// The built-in tools, then the tools of the connected MCP servers; inside a vertical only those
// it offers, and activity_level last when it has two or more levels.
std::vector<providers::ToolSpec> turn_tools(const McpConnections* mcp, const Vertical* vertical);

}  // namespace brenvik::agent
