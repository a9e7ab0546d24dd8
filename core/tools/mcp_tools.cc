/*
 * Serves calls to tools offered by the run's MCP servers. resolve maps a model-facing name to a
 * server and a tool. The preview records the sighting of that definition in the store to get its
 * trust and risk. The call forwards the arguments and marks the answer as outside content.
 */
#include "core/tools/mcp_tools.h"

#include <string>

#include "core/mcp/mcp_connections.h"
#include "core/tools/preview_lines.h"
#include "store/mcp_trust.h"

namespace brenvik::tools {

namespace {

Result<McpToolRef> resolve(const ToolContext& context, std::string_view name) {
  std::optional<McpToolRef> found;
  // With no MCP connections in the context, the name falls through to the unknown-tool failure.
  if (context.mcp)
    found = resolve_mcp_tool(*context.mcp, name);
  if (!found)
    return fail("unknown tool `" + std::string(name) + "`", ErrorKind::NotFound);
  return *found;
}

}  // namespace

Result<CallPreview> describe_mcp_tool_call(const ToolContext& context, std::string_view name,
                                           const JsonValue& arguments) {
  McpToolRef found = TRY(resolve(context, name));
  const std::string& server = found.server->name();
  Store store = context.store;
  auto trust = TRY(observe_mcp_tool(store, server, found.tool->name, found.tool->def_hash));

  CallPreview preview;
  // A stored risk that does not parse is treated as exec.
  preview.risk = parse_risk(trust.risk).value_or(Risk::Exec);
  std::string summary = "Call `" + found.tool->name + "` on MCP server `" + server + "`";
  if (trust.changed)
    summary += " \u2014 its definition CHANGED since you last trusted it";
  preview.display["summary"] = summary;
  // The arguments are pretty-printed with a two-space indent, and invalid UTF-8 inside strings is
  // replaced rather than thrown on. Only the first 30 lines are kept.
  preview.display["body_preview"] =
      preview_lines(arguments.dump(2, ' ', false, JsonValue::error_handler_t::replace), 30);
  preview.display["sandbox"] = "none: this tool runs inside a program Brenvik does not control";
  return preview;
}

Result<ToolOutcome> execute_mcp_tool(const ToolContext& context, std::string_view name,
                                     const JsonValue& arguments, std::stop_token cancel) {
  McpToolRef found = TRY(resolve(context, name));
  // The model-facing name is passed as given; the resolved reference serves only to check that the
  // tool exists and to name the server in the taint source.
  auto result = TRY(McpClient::call_tool(*context.mcp, name, arguments, cancel));
  ToolOutcome outcome;
  outcome.result = std::string(kUntrustedMarker) + result.text;
  outcome.ok = result.ok;
  outcome.taint_source = "MCP server " + found.server->name();
  return outcome;
}

}  // namespace brenvik::tools
