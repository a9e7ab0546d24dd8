#pragma once

// The tools of the run's MCP servers, called by their model-facing names "mcp__<server>__<tool>":
// what a person is shown before a call, and the call itself.

#include <stop_token>
#include <string_view>

#include "base/json_writer.h"
#include "base/result.h"
#include "core/tools/call_preview.h"
#include "core/tools/tool_context.h"

namespace brenvik::tools {

// The preview of an MCP call. Records the sighting of the tool's definition in the store, whose
// trust gives the risk (exec for a tool never trusted or whose definition changed since). Fails
// with "unknown tool `{}`" when no connected server offers the tool, or with the store's error.
Result<CallPreview> describe_mcp_tool_call(const ToolContext& context, std::string_view name,
                                           const JsonValue& arguments);

// Calls the tool with the arguments unchanged. Its answer is outside content: marked, and the
// session tainted by "MCP server {}". Fails with "unknown tool `{}`", the client's error, or
// "cancelled" once `cancel` is set.
Result<ToolOutcome> execute_mcp_tool(const ToolContext& context, std::string_view name,
                                     const JsonValue& arguments, std::stop_token cancel);

}  // namespace brenvik::tools
