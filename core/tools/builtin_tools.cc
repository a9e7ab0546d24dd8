#include "core/tools/builtin_tools.h"

#include <utility>

namespace brenvik::tools {

namespace {

JsonValue text(std::string_view description) {
  return {{"type", "string"}, {"description", description}};
}

JsonValue texts() {
  return {{"type", "array"}, {"items", {{"type", "string"}}}};
}

JsonValue texts(std::string_view description) {
  JsonValue shape = texts();
  shape["description"] = description;
  return shape;
}

JsonValue whole_number(std::string_view description) {
  return {{"type", "integer"}, {"description", description}};
}

JsonValue map_of_texts(std::string_view description) {
  return {{"type", "object"},
          {"description", description},
          {"additionalProperties", {{"type", "string"}}}};
}

std::string python_packages_description() {
  const std::string env(kPythonEnvFolder);
  return "Create the project's own Python environment in `" + env +
         "` if it does not exist, and install packages from PyPI into it. Afterwards run code "
         "with run_command and the program `" +
         env + "/bin/python`.";
}

}  // namespace

providers::ToolSpec tool_spec(std::string_view name, std::string_view description,
                              JsonValue properties, const std::vector<std::string>& required) {
  JsonValue schema = JsonValue::object();
  schema["type"] = "object";
  schema["properties"] = properties.is_null() ? JsonValue::object() : std::move(properties);
  schema["required"] = JsonValue::array();
  for (const auto& key : required)
    schema["required"].push_back(key);
  schema["additionalProperties"] = false;
  return providers::ToolSpec{std::string(name), std::string(description), std::move(schema)};
}

std::vector<providers::ToolSpec> builtin_tool_specs() {
  std::vector<providers::ToolSpec> specs;
  specs.push_back(tool_spec("read_file",
                            "Read a text file. Relative paths are relative to the workspace.",
                            {{"path", text("File path")}}, {"path"}));
  specs.push_back(tool_spec("list_files", "List the entries of a directory.",
                            {{"path", text("Directory path; defaults to the workspace")}}, {}));
  specs.push_back(tool_spec(
      "search_files", "Find lines containing a text (case-insensitive) in files under a directory.",
      {{"query", text("Text to find")}, {"path", text("Directory; defaults to the workspace")}},
      {"query"}));
  specs.push_back(tool_spec("write_file",
                            "Create or replace a file with the given content. The previous content "
                            "is kept so the change can be undone.",
                            {{"path", text("File path")}, {"content", text("Full new content")}},
                            {"path", "content"}));
  specs.push_back(tool_spec("run_command",
                            "Run a program with arguments. There is no shell: pipes, redirects and "
                            "&& are not available.",
                            {{"program", text("Program name or path")},
                             {"args", texts()},
                             {"cwd", text("Working directory; defaults to the workspace")}},
                            {"program"}));
  specs.push_back(tool_spec("http_request", "Make an HTTP or HTTPS request.",
                            {{"method", text("GET, POST, PUT, PATCH or DELETE")},
                             {"url", text("Absolute URL")},
                             {"body", text("Request body, optional")}},
                            {"url"}));
  specs.push_back(
      tool_spec("memory_add", "Remember a fact, preference or lesson for future sessions.",
                {{"text", text("What to remember, one self-contained sentence")}}, {"text"}));
  specs.push_back(tool_spec("memory_search", "Search remembered facts.",
                            {{"query", text("Words to look for")}}, {"query"}));
  specs.push_back(tool_spec(
      "skill_read",
      "Read notes distilled from a document the person gave you. Without `chapter` you get the "
      "skill's index, which lists its chapters; with it, the notes of that chapter.",
      {{"name", text("The skill's name")}, {"chapter", whole_number("Chapter number, from 1")}},
      {"name"}));
  specs.push_back(tool_spec("plan_set",
                            "Lay out the steps of the work before starting, or replace the plan "
                            "when it changes. A plan authorises nothing: each action is still "
                            "checked and may need approval.",
                            {{"steps", texts("Step titles, in order")}}, {"steps"}));
  specs.push_back(tool_spec(
      "plan_step",
      "Mark one step of the plan. Start a step before working on it and finish it when its result "
      "is known. Marking a pending step done or failed records both moves in one call.",
      {{"step", whole_number("Step number, starting at 1")},
       {"status", text("in_progress, done, failed or skipped")},
       {"note", text("What happened, in a few words; optional")}},
      {"step", "status"}));
  specs.push_back(tool_spec("python_packages", python_packages_description(),
                            {{"packages", texts("Package names as on PyPI, optionally pinned: "
                                                "numpy, scipy==1.14.1. Empty to only create the "
                                                "environment.")}},
                            {}));
  specs.push_back(tool_spec("graph_query",
                            "Ask the workspace knowledge graph a question about the code: what "
                            "connects to what, where something is used. Prefer this over reading "
                            "many files.",
                            {{"question", text("Question in plain words")}}, {"question"}));
  specs.push_back(tool_spec(
      "graph_explain", "Explain one symbol, file or concept of the workspace and its connections.",
      {{"name", text("Name of the symbol, file or concept")}}, {"name"}));
  specs.push_back(tool_spec("graph_path", "Show how two things in the workspace are connected.",
                            {{"from", text("First name")}, {"to", text("Second name")}},
                            {"from", "to"}));
  return specs;
}

std::vector<providers::ToolSpec> activity_level_tool_spec(
    std::span<const std::string> level_names) {
  if (level_names.size() < 2)
    return {};
  std::string joined;
  for (const auto& name : level_names) {
    if (!joined.empty())
      joined += ", ";
    joined += name;
  }
  std::vector<providers::ToolSpec> specs;
  specs.push_back(tool_spec(
      "activity_level",
      "Move this session to another level of activity (" + joined +
          "). Going up needs every item of that level's checklist answered with what the person "
          "told you, never with a guess; the person then approves or refuses exactly those "
          "answers.",
      {{"level", text("The level to enter")},
       {"checklist", map_of_texts("For each checklist item, exactly as worded, the answer the "
                                  "person gave")}},
      {"level"}));
  return specs;
}

std::vector<providers::ToolSpec> activity_level_tool_spec(const Vertical& vertical) {
  std::vector<std::string> names = level_names(vertical);
  return activity_level_tool_spec(names);
}

}  // namespace brenvik::tools
