#pragma once

// The built-in tools: one entry each, holding what the model is told about the tool, what a
// person is shown before a call and what the call does. A new tool is one entry here.

#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"
#include "base/result.h"
#include "core/providers/provider.h"
#include "core/tools/call_preview.h"
#include "core/tools/tool_context.h"
#include "core/vertical/vertical.h"

namespace brenvik::tools {

// The folder of the workspace that holds the project's own Python environment.
inline constexpr std::string_view kPythonEnvFolder = ".venv-brenvik";

// One specification whose input schema has exactly "type" "object", the given properties,
// "required" in the given order (an empty array when none) and "additionalProperties" false.
providers::ToolSpec tool_spec(std::string_view name, std::string_view description,
                              JsonValue properties, const std::vector<std::string>& required);

// One built-in tool.
struct BuiltinTool {
  std::string_view name;
  // What the model is told of it; none for activity_level, which is offered only with the
  // levels of the session's vertical (activity_level_tool_spec).
  providers::ToolSpec (*spec)() = nullptr;
  // As describe_tool_call for this tool.
  Result<CallPreview> (*preview)(const ToolContext& context, const JsonValue& arguments) = nullptr;
  // As execute_tool for this tool; `cancel` is the run's stop.
  Result<ToolOutcome> (*execute)(const ToolContext& context, const JsonValue& arguments,
                                 std::stop_token cancel, const CallPreview* checked) = nullptr;
  // Calls the context's `start` itself, at the moment it is about to change something, rather
  // than having the executor call it first.
  bool starts_itself = false;
};

// Every built-in tool, in the order the model is offered them.
std::span<const BuiltinTool> builtin_tools();

// The built-in tool named exactly `name`, or none.
const BuiltinTool* find_builtin_tool(std::string_view name);

// The fifteen built-in tools, always the same and in the same order.
std::vector<providers::ToolSpec> builtin_tool_specs();

// The activity_level tool for a vertical with these levels (in the vertical's order): one
// specification with two or more levels, none otherwise.
std::vector<providers::ToolSpec> activity_level_tool_spec(std::span<const std::string> level_names);
// The same for the vertical's levels.
std::vector<providers::ToolSpec> activity_level_tool_spec(const Vertical& vertical);

}  // namespace brenvik::tools
