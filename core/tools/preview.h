#pragma once

// What a proposed call is, before it is judged: its risk, what the policy matches grants
// against, and what a person is shown when the call needs approval.

#include <string>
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

// The parts the tool table builds its previews from. Each preview reads the arguments as
// describe_tool_call does for its tool.

// A preview whose display holds only the summary.
CallPreview make_preview(Risk risk, ActionTarget target, std::string summary);
// The workspace as the target of a call that reads only the session's own records.
PathTarget workspace_target(const ToolContext& context);

Result<CallPreview> read_file_preview(const ToolContext& context, const JsonValue& arguments);
// list_files and search_files: the folder looked inside.
Result<CallPreview> folder_preview(const ToolContext& context, const JsonValue& arguments);
Result<CallPreview> write_file_preview(const ToolContext& context, const JsonValue& arguments);
Result<CallPreview> run_command_preview(const ToolContext& context, const JsonValue& arguments);
Result<CallPreview> http_request_preview(const ToolContext& context, const JsonValue& arguments);
Result<CallPreview> python_packages_preview(const ToolContext& context, const JsonValue& arguments);
Result<CallPreview> activity_level_preview(const ToolContext& context, const JsonValue& arguments);

}  // namespace brenvik::tools
