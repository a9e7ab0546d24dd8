#pragma once

// What the model is told about the built-in tools.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"
#include "core/providers/provider.h"
#include "core/vertical/vertical.h"

namespace brenvik::tools {

// The folder of the workspace that holds the project's own Python environment.
inline constexpr std::string_view kPythonEnvFolder = ".venv-brenvik";

// One specification whose input schema has exactly "type" "object", the given properties,
// "required" in the given order (an empty array when none) and "additionalProperties" false.
providers::ToolSpec tool_spec(std::string_view name, std::string_view description,
                              JsonValue properties, const std::vector<std::string>& required);

// The fifteen built-in tools, always the same and in the same order.
std::vector<providers::ToolSpec> builtin_tool_specs();

// The activity_level tool for a vertical with these levels (in the vertical's order): one
// specification with two or more levels, none otherwise.
std::vector<providers::ToolSpec> activity_level_tool_spec(std::span<const std::string> level_names);
// The same for the vertical's levels.
std::vector<providers::ToolSpec> activity_level_tool_spec(const Vertical& vertical);

}  // namespace brenvik::tools
