#pragma once

// The tools of MCP servers as the model sees them: the server-name rule, the model-facing name
// "mcp__<server>__<tool>" and how it splits again, and the fingerprint of a tool's definition
// that keeps a server from changing a tool the person already trusted without it showing.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_writer.h"

namespace brenvik {

inline constexpr std::string_view kMcpToolPrefix = "mcp__";

// One tool that a server offers, as its tools/list gave it.
struct McpTool {
  std::string name;         // the tool's own name on the server, any characters
  std::string description;  // empty when the server gave none
  JsonValue input_schema;   // the server's inputSchema as it came; {"type":"object"} when absent
  std::string def_hash;     // 64 lowercase hex digits over [name, description, input_schema]
  bool operator==(const McpTool&) const = default;
};

// Lowercase ASCII letters, digits, "-" and "_", not empty, no "__" anywhere, and no "_" at the
// end: a trailing "_" would make the model-facing names of its tools split at the wrong place.
bool valid_mcp_server_name(std::string_view name);

// "mcp__" + server + "__" + tool.
std::string mcp_tool_name(std::string_view server, std::string_view tool);

// "[from MCP server {server}] {description}".
std::string mcp_tool_description(std::string_view server, std::string_view description);

// The server and tool parts of a model-facing name: the server ends at the first "__" after the
// prefix, the tool (possibly empty) is the rest. Nothing without the prefix or that "__".
std::optional<std::pair<std::string_view, std::string_view>> split_mcp_tool_name(
    std::string_view name);

// SHA-256 of the compact canonical text of [name, description, input_schema], as hex.
std::string def_hash(std::string_view name, std::string_view description,
                     const JsonValue& input_schema);

// The elements of a tools/list "tools" array as tools, in order; an element that is not an
// object with a string "name" is left out.
std::vector<McpTool> parse_mcp_tools(const JsonValue& tools);

}  // namespace brenvik
