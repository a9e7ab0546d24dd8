/*
 * Builds and splits the model-facing tool names and turns a tools/list array into McpTool records
 * with fingerprints. mcp_tool_name joins prefix, server and tool with "__". split_mcp_tool_name
 * cuts at the first "__" after the prefix, which finds the right server only because
 * valid_mcp_server_name forbids "__" and a trailing "_". parse_mcp_tools stamps each tool with
 * def_hash, so a change in name, description or schema changes it.
 */
#include "core/mcp/mcp_tool.h"

#include "base/hex.h"
#include "ledger/hash.h"

namespace brenvik {

bool valid_mcp_server_name(std::string_view name) {
  // Server "a_" with tool "b" would give "mcp__a___b", which splits as server "a" and tool "_b".
  if (name.empty() || name.back() == '_' || name.find("__") != std::string_view::npos)
    return false;
  for (char c : name) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed)
      return false;
  }
  return true;
}

std::string mcp_tool_name(std::string_view server, std::string_view tool) {
  std::string name(kMcpToolPrefix);
  name += server;
  name += "__";
  name += tool;
  return name;
}

std::string mcp_tool_description(std::string_view server, std::string_view description) {
  std::string text = "[from MCP server ";
  text += server;
  text += "] ";
  text += description;
  return text;
}

std::optional<std::pair<std::string_view, std::string_view>> split_mcp_tool_name(
    std::string_view name) {
  if (!name.starts_with(kMcpToolPrefix))
    return std::nullopt;
  std::string_view rest = name.substr(kMcpToolPrefix.size());
  size_t cut = rest.find("__");
  if (cut == std::string_view::npos)
    return std::nullopt;
  // The tool part may itself contain "__"; only the first one splits.
  return std::pair{rest.substr(0, cut), rest.substr(cut + 2)};
}

std::string def_hash(std::string_view name, std::string_view description,
                     const JsonValue& input_schema) {
  // The fields are written as a JSON array of quoted strings, so different splits of the same
  // characters between name and description give different text and a different hash.
  std::string text = "[";
  write_json_string(text, name);
  text += ',';
  write_json_string(text, description);
  text += ',';
  write_json(text, input_schema);
  text += ']';
  return to_hex(hash_parts({std::string_view(text)}));
}

std::vector<McpTool> parse_mcp_tools(const JsonValue& tools) {
  std::vector<McpTool> out;
  if (!tools.is_array())
    return out;
  for (const auto& element : tools) {
    if (!element.is_object())
      continue;
    auto name = element.find("name");
    if (name == element.end() || !name->is_string())
      continue;
    McpTool tool;
    tool.name = name->get<std::string>();
    if (auto description = element.find("description");
        description != element.end() && description->is_string())
      tool.description = description->get<std::string>();
    // inputSchema is kept whatever its JSON type; only a missing one gets the default.
    if (auto schema = element.find("inputSchema"); schema != element.end())
      tool.input_schema = *schema;
    else
      tool.input_schema = JsonValue{{"type", "object"}};
    tool.def_hash = def_hash(tool.name, tool.description, tool.input_schema);
    out.push_back(std::move(tool));
  }
  return out;
}

}  // namespace brenvik
