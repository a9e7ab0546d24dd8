/*
 * Checks the table of built-in tools. The specs offered to the model must equal golden JSON files
 * byte for byte, and every input schema must have the same closed four-key shape. The
 * activity_level spec must exist only for two or more levels. The table must list each tool once,
 * in a fixed order, with a preview and an executor. Every tool except activity_level must also
 * have a spec function.
 */
#include "core/tools/builtin_tools.h"

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/tools/call_preview.h"
#include "core/tools/tool_context.h"

namespace brenvik::tools {
namespace {

std::string read_testdata(const std::string& name) {
  std::ifstream in(std::string(BRENVIK_SOURCE_DIR) + "/core/tools/tests/testdata/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string serialise(const std::vector<providers::ToolSpec>& specs) {
  JsonValue list = JsonValue::array();
  for (const auto& spec : specs)
    list.push_back({{"name", spec.name},
                    {"description", spec.description},
                    {"input_schema", spec.input_schema}});
  // Indented by two and ended with a line break, so the text can equal the golden file exactly.
  return list.dump(2) + "\n";
}

TEST(BuiltinTools, SpecsEqualTheGoldenFile) {
  EXPECT_EQ(serialise(builtin_tool_specs()), read_testdata("builtin_tool_specs.json"));
}

TEST(BuiltinTools, EmptyRequiredIsAnArrayAndEverySchemaIsClosed) {
  for (const auto& spec : builtin_tool_specs()) {
    SCOPED_TRACE(spec.name);
    ASSERT_TRUE(spec.input_schema.contains("required"));
    EXPECT_TRUE(spec.input_schema["required"].is_array());
    EXPECT_EQ(spec.input_schema["additionalProperties"], false);
    // Four keys in all, namely type, properties, required and additionalProperties, as the compact
    // text below spells out for one spec.
    EXPECT_EQ(spec.input_schema.size(), 4u);
  }
  // Index 1 is list_files in the table order checked below. Its only property is optional, so
  // required is an empty array rather than absent.
  const std::string text = to_json_text(builtin_tool_specs()[1].input_schema);
  EXPECT_EQ(text, R"({"additionalProperties":false,"properties":{"path":{"description":)"
                  R"("Directory path; defaults to the workspace","type":"string"}},"required":[],)"
                  R"("type":"object"})");
}

TEST(BuiltinTools, ActivityLevelNeedsTwoLevels) {
  const std::vector<std::string> three = {"basic", "trusted", "full"};
  EXPECT_EQ(serialise(activity_level_tool_spec(three)),
            read_testdata("activity_level_tool_spec.json"));
  const std::vector<std::string> one = {"basic"};
  // A single level leaves nothing to choose between, so no spec is made; an empty list gives none
  // either.
  EXPECT_TRUE(activity_level_tool_spec(one).empty());
  EXPECT_TRUE(activity_level_tool_spec(std::span<const std::string>{}).empty());
}

TEST(BuiltinTools, TheTableHoldsEveryToolOnceWithAllItsParts) {
  const std::vector<std::string_view> expected = {
      "read_file",   "list_files",    "search_files", "write_file",
      "run_command", "http_request",  "memory_add",   "memory_search",
      "skill_read",  "plan_set",      "plan_step",    "python_packages",
      "graph_query", "graph_explain", "graph_path",   "activity_level"};
  std::vector<std::string_view> names;
  std::set<std::string_view> seen;
  std::vector<std::string> offered;
  for (const BuiltinTool& tool : builtin_tools()) {
    SCOPED_TRACE(std::string(tool.name));
    names.push_back(tool.name);
    EXPECT_TRUE(seen.insert(tool.name).second);
    // Lookup must return the table's own entry, which is why addresses are compared.
    EXPECT_EQ(find_builtin_tool(tool.name), &tool);
    EXPECT_NE(tool.preview, nullptr);
    EXPECT_NE(tool.execute, nullptr);
    if (tool.spec) {
      EXPECT_EQ(tool.spec().name, tool.name);
      offered.push_back(std::string(tool.name));
    }
  }
  EXPECT_EQ(names, expected);
  // Lookup is exact: a trailing space or an external-style prefixed name finds nothing.
  EXPECT_EQ(find_builtin_tool("read_file "), nullptr);
  EXPECT_EQ(find_builtin_tool("mcp__s__t"), nullptr);

  std::vector<std::string> specs;
  for (const auto& spec : builtin_tool_specs())
    specs.push_back(spec.name);
  // builtin_tool_specs must hold exactly the tools that have a spec function, in table order.
  EXPECT_EQ(specs, offered);
  // The one tool the model is not always offered is the one each vertical makes for its levels.
  const std::vector<std::string> two = {"basic", "full"};
  const BuiltinTool* level = find_builtin_tool(activity_level_tool_spec(two).at(0).name);
  ASSERT_NE(level, nullptr);
  EXPECT_EQ(level->spec, nullptr);
}

}  // namespace
}  // namespace brenvik::tools
