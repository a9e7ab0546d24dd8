#pragma once

// What a proposed call is, before it is judged: its risk, what the policy matches grants
// against, and what a person is shown when the call needs approval.

#include <string_view>

#include "base/json_writer.h"
#include "base/result.h"
#include "core/tools/call_preview.h"
#include "core/tools/tool_context.h"

namespace brenvik::tools {

// The host every python_packages call reaches: the public Python Package Index.
inline constexpr std::string_view kPackageIndexHost = "pypi.org";

// Reads the call's arguments the way the executor will, resolving paths against the workspace;
// changes nothing but the sighting of an MCP tool's definition. Fails at the first problem with
// the message the model and the ledger get ("unknown tool `{}`" for a name no tool has).
Result<CallPreview> describe_tool_call(const ToolContext& context, std::string_view name,
                                       const JsonValue& arguments);

}  // namespace brenvik::tools
