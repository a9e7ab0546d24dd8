/*
 * Tests the pure helpers for MCP tool names and definitions: the server-name rule, building
 * `mcp__<server>__<tool>` names and splitting them back, the description prefix, the SHA-256
 * digest of a definition, and how parse_mcp_tools filters a tools/list array. No server runs here.
 */
#include "core/mcp/mcp_tool.h"

#include <gtest/gtest.h>

#include "base/json_reader.h"

namespace brenvik {
namespace {

// A text that does not parse records a test failure and yields a null JsonValue, so the test goes
// on.
JsonValue json(std::string_view text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : JsonValue();
}

TEST(McpServerName, Rule) {
  // The cases accept lowercase letters, digits, `-` and `_`, with a leading `_` allowed, and
  // reject an empty name, uppercase, `__` inside, spaces, dots, non-ASCII bytes and a trailing
  // `_`.
  const std::pair<std::string, bool> cases[] = {
      {"docs", true},
      {"my-docs", true},
      {"my_docs", true},
      {"a", true},
      {"7", true},
      {"", false},
      {"Docs", false},
      {"my__docs", false},
      {"my docs", false},
      {"my.docs", false},
      {"d\xC3\xA9j\xC3\xA0", false},
      // A trailing underscore would make "mcp__x___t" split as server "x" and tool "_t".
      {"docs_", false},
      {"_docs", true},
  };
  for (const auto& [name, valid] : cases)
    EXPECT_EQ(valid_mcp_server_name(name), valid) << name;
}

TEST(McpToolName, MakesAndSplitsBack) {
  // The split takes the server name up to the first `__` after the `mcp__` prefix and keeps the
  // rest as the tool name, so `read__file` survives whole.
  EXPECT_EQ(mcp_tool_name("docs", "read__file"), "mcp__docs__read__file");
  auto split = split_mcp_tool_name("mcp__docs__read__file");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->first, "docs");
  EXPECT_EQ(split->second, "read__file");

  // A name that ends right after the server's `__` splits with an empty tool, unlike `mcp__docs`,
  // which has no separator after the server.
  auto empty_tool = split_mcp_tool_name("mcp__docs__");
  ASSERT_TRUE(empty_tool);
  EXPECT_EQ(empty_tool->second, "");

  // Each lacks either the `mcp__` prefix or the `__` that ends the server name.
  for (std::string_view name : {"mcp__", "mcp__docs", "mcp_docs__x", "mcp", "read_file", ""})
    EXPECT_FALSE(split_mcp_tool_name(name)) << name;

  EXPECT_EQ(mcp_tool_description("docs", "Reads"), "[from MCP server docs] Reads");
  // The prefix is added even to an empty description, which leaves a trailing space.
  EXPECT_EQ(mcp_tool_description("docs", ""), "[from MCP server docs] ");
}

// Digests computed apart from this code: SHA-256 (Python's hashlib) of the compact text.
TEST(McpDefHash, HashesTheCompactDefinition) {
  struct Case {
    std::string tools;  // a tools/list "tools" array with one tool
    std::string digest;
  };
  // Pairs with equal digests show that a missing description hashes as an empty one, a missing
  // schema as {"type":"object"}, and the member order of the input does not matter.
  const Case cases[] = {
      // ["echo","",{"type":"object"}]
      {R"([{"name":"echo"}])", "e8e35f086d3d7ae77964824edef1cfad0b176c5df894c4090ee1848a97af612c"},
      {R"([{"name":"echo","description":"","inputSchema":{"type":"object"}}])",
       "e8e35f086d3d7ae77964824edef1cfad0b176c5df894c4090ee1848a97af612c"},
      // Members in key order whatever order the server wrote them in.
      {R"([{"name":"echo","description":"Echoes back","inputSchema":
           {"type":"object","required":["message"],"properties":{"message":{"type":"string"}}}}])",
       "2e7a2a8e2531ce916db1192c6ad634c56bec25f94bcbfeb1c9dacce8dacbfd2f"},
      {R"([{"inputSchema":{"properties":{"message":{"type":"string"}},"type":"object",
           "required":["message"]},"description":"Echoes back","name":"echo"}])",
       "2e7a2a8e2531ce916db1192c6ad634c56bec25f94bcbfeb1c9dacce8dacbfd2f"},
      // Escapes, UTF-8 as it is, a null schema kept, a description that is not text dropped.
      {R"([{"name":"a\"b\\c\n\u0001é","description":"x","inputSchema":null}])",
       "d63fd0036a64ecf0231c8b2e3ea63250ff2aa5fd08ced0d894cf6def4fa40372"},
      // A number's spelling is part of the definition.
      {R"([{"name":"n","description":7,"inputSchema":{"maximum":1}}])",
       "2877ba67142d8634abb57c0941b620ca217640d64f6412a49242ae0d1f686892"},
      {R"([{"name":"n","inputSchema":{"maximum":1.0}}])",
       "c8581cbf18e9c07a25ea0897400ff93bd65d5df83eda90282cf03e445cadd856"},
  };
  for (const auto& c : cases) {
    auto tools = parse_mcp_tools(json(c.tools));
    ASSERT_EQ(tools.size(), 1u) << c.tools;
    EXPECT_EQ(tools[0].def_hash, c.digest) << c.tools;
  }
}

TEST(McpParseTools, KeepsQualifyingElementsInOrder) {
  // Elements that are not objects or lack a string name are dropped; the rest keep their order.
  auto tools = parse_mcp_tools(json(R"([
    {"name":"b","description":"second","inputSchema":{"type":"object","properties":{}}},
    {"description":"no name"},
    {"name":5},
    "text",
    null,
    {"name":"a"},
    {"name":"c","inputSchema":"odd"}
  ])"));
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0].name, "b");
  EXPECT_EQ(tools[0].description, "second");
  EXPECT_EQ(tools[0].input_schema, json(R"({"type":"object","properties":{}})"));
  EXPECT_EQ(tools[1].name, "a");
  EXPECT_EQ(tools[1].description, "");
  // A missing schema becomes {"type":"object"}, while a schema that is a string is kept as it was
  // given.
  EXPECT_EQ(tools[1].input_schema, json(R"({"type":"object"})"));
  EXPECT_EQ(tools[2].input_schema, JsonValue("odd"));
  // Input that is not an array yields no tools.
  EXPECT_TRUE(parse_mcp_tools(json(R"({"name":"x"})")).empty());
}

}  // namespace
}  // namespace brenvik
