#pragma once
// graph_query, graph_explain and graph_path: questions to the workspace's knowledge graph. The
// answers come from the user's own workspace and are not marked.

#include <stop_token>
#include <string_view>

#include "base/json_writer.h"
#include "base/result.h"
#include "core/graph/graph.h"
#include "core/tools/tool_context.h"

namespace brenvik::tools {

// Updates the graph first when the run's `graph_stale` flag was set (taking it in one step), then
// reads the tool's arguments and asks the graph.
Result<ToolOutcome> graph_tool(const ToolContext& context, std::string_view name,
                               const JsonValue& arguments, std::stop_token cancel,
                               const graph::GraphTimeouts& timeouts = {});

}  // namespace brenvik::tools
