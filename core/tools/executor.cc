#include "core/tools/executor.h"

#include <string>

#include "core/tools/command_tool.h"
#include "core/tools/file_tools.h"
#include "core/tools/graph_tools.h"
#include "core/tools/mcp_tools.h"
#include "core/tools/python_tool.h"
#include "core/tools/session_tools.h"
#include "core/tools/skill_tool.h"
#include "core/tools/web_tool.h"

namespace brenvik::tools {

Result<ToolOutcome> execute_tool(const ToolContext& context, std::string_view name,
                                 const JsonValue& arguments, std::stop_token cancel,
                                 const CallPreview* checked) {
  if (name == "read_file")
    return read_file(context, arguments, checked);
  if (name == "list_files")
    return list_files(context, arguments, cancel, checked);
  if (name == "search_files")
    return search_files(context, arguments, cancel, checked);
  if (name == "write_file")
    return write_file(context, arguments, checked);
  if (name == "run_command")
    return run_command(context, arguments, std::move(cancel), checked);
  if (name == "http_request")
    return http_request(arguments, std::move(cancel));
  if (name == "python_packages")
    return python_packages(context, arguments, std::move(cancel));
  if (name == "graph_query" || name == "graph_explain" || name == "graph_path")
    return graph_tool(context, name, arguments, std::move(cancel));
  if (name == "skill_read")
    return skill_read(context, arguments);
  if (name == "memory_add")
    return memory_add(context, arguments);
  if (name == "memory_search")
    return memory_search(context, arguments);
  if (name == "plan_set")
    return plan_set(context, arguments);
  if (name == "plan_step")
    return plan_step(context, arguments);
  if (name == "activity_level")
    return activity_level(context, arguments);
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
  ToolOutcome outcome;
  outcome.result = executed.error().message();
  outcome.ok = false;
  return outcome;
}

}  // namespace brenvik::tools
