/*
 * Builds the table of built-in tools, where each entry joins a name, a function that produces the
 * JSON schema the model is offered, a preview shown before the call, and an executor. The schema
 * helpers at the top give the property shapes, and tool_spec wraps them into an object schema that
 * names its required keys and forbids any others. Lookups all go through the table: builtin_tools
 * returns it, find_builtin_tool scans it by name, and builtin_tool_specs collects its specs.
 * activity_level has no fixed spec and instead gets one built from a vertical's level names.
 */
#include "core/tools/builtin_tools.h"

#include <utility>

#include "core/tools/arguments.h"
#include "core/tools/command_tool.h"
#include "core/tools/file_tools.h"
#include "core/tools/graph_tools.h"
#include "core/tools/preview.h"
#include "core/tools/python_tool.h"
#include "core/tools/session_tools.h"
#include "core/tools/skill_tool.h"
#include "core/tools/web_tool.h"

namespace brenvik::tools {

namespace {

// A string property carrying the text shown to the model.
JsonValue text(std::string_view description) {
  return {{"type", "string"}, {"description", description}};
}

// An array of strings with no description, as used for run_command's args.
JsonValue texts() {
  return {{"type", "array"}, {"items", {{"type", "string"}}}};
}

// The same array shape, with a description added as a third member.
JsonValue texts(std::string_view description) {
  JsonValue shape = texts();
  shape["description"] = description;
  return shape;
}

JsonValue whole_number(std::string_view description) {
  return {{"type", "integer"}, {"description", description}};
}

// An object whose values must all be strings, used for the checklist answers keyed by item.
JsonValue map_of_texts(std::string_view description) {
  return {{"type", "object"},
          {"description", description},
          {"additionalProperties", {{"type", "string"}}}};
}

// With the header's folder this names ".venv-brenvik" and tells the model to run
// ".venv-brenvik/bin/python". The text is built anew each time the spec is produced.
std::string python_packages_description() {
  const std::string env(kPythonEnvFolder);
  return "Create the project's own Python environment in `" + env +
         "` if it does not exist, and install packages from PyPI into it. Afterwards run code "
         "with run_command and the program `" +
         env + "/bin/python`.";
}

// Plan updates are shown as reads of the workspace, and the arguments are not looked at.
Result<CallPreview> plan_preview(const ToolContext& context, const JsonValue&) {
  return make_preview(Risk::Read, workspace_target(context), "Update the plan");
}

Result<CallPreview> graph_preview(const ToolContext& context, const JsonValue&) {
  return make_preview(Risk::Read, workspace_target(context), "Ask the workspace knowledge graph");
}

}  // namespace

// For example, properties {path} with required {"path"} give
// {"type":"object","properties":{"path":...},"required":["path"],"additionalProperties":false}.
providers::ToolSpec tool_spec(std::string_view name, std::string_view description,
                              JsonValue properties, const std::vector<std::string>& required) {
  JsonValue schema = JsonValue::object();
  schema["type"] = "object";
  // A null properties value becomes an empty object, so "properties" is always an object.
  schema["properties"] = properties.is_null() ? JsonValue::object() : std::move(properties);
  // This is set before the loop, so an empty list still writes "required": [] instead of leaving
  // the key out.
  schema["required"] = JsonValue::array();
  for (const auto& key : required)
    schema["required"].push_back(key);
  // Tells the model that no keys beyond the listed properties are accepted.
  schema["additionalProperties"] = false;
  return providers::ToolSpec{std::string(name), std::string(description), std::move(schema)};
}

namespace {

// Every lambda here captures nothing, so it converts to the plain function pointers of
// BuiltinTool, which lets the table be constexpr. Each executor lambda adapts the common signature
// to its tool, dropping the stop token, the checked preview or the context where the tool does not
// take it.
constexpr BuiltinTool kBuiltinTools[] = {
    {"read_file",
     [] {
       return tool_spec("read_file",
                        "Read a text file. Relative paths are relative to the workspace.",
                        {{"path", text("File path")}}, {"path"});
     },
     read_file_preview,
     [](const ToolContext& context, const JsonValue& arguments, std::stop_token,
        const CallPreview* checked) { return read_file(context, arguments, checked); }},
    {"list_files",
     [] {
       return tool_spec("list_files", "List the entries of a directory.",
                        {{"path", text("Directory path; defaults to the workspace")}}, {});
     },
     folder_preview,
     [](const ToolContext& context, const JsonValue& arguments, std::stop_token cancel,
        const CallPreview* checked) {
       // list_files and search_files get the run's stop token moved in, while read_file and
       // write_file drop it.
       return list_files(context, arguments, std::move(cancel), checked);
     }},
    {"search_files",
     [] {
       return tool_spec(
           "search_files",
           "Find lines containing a text (case-insensitive) in files under a directory.",
           {{"query", text("Text to find")},
            {"path", text("Directory; defaults to the workspace")}},
           {"query"});
     },
     folder_preview,
     [](const ToolContext& context, const JsonValue& arguments, std::stop_token cancel,
        const CallPreview* checked) {
       return search_files(context, arguments, std::move(cancel), checked);
     }},
    {"write_file",
     [] {
       // This entry alone ends with true for starts_itself, so the executor leaves calling the
       // context's start to write_file.
       return tool_spec("write_file",
                        "Create or replace a file with the given content. The previous content "
                        "is kept so the change can be undone.",
                        {{"path", text("File path")}, {"content", text("Full new content")}},
                        {"path", "content"});
     },
     write_file_preview,
     [](const ToolContext& context, const JsonValue& arguments, std::stop_token,
        const CallPreview* checked) { return write_file(context, arguments, checked); },
     true},
    {"run_command",
     [] {
       return tool_spec("run_command",
                        "Run a program with arguments. There is no shell: pipes, redirects and "
                        "&& are not available.",
                        {{"program", text("Program name or path")},
                         {"args", texts()},
                         {"cwd", text("Working directory; defaults to the workspace")}},
                        {"program"});
     },
     run_command_preview,
     [](const ToolContext& context, const JsonValue& arguments, std::stop_token cancel,
        const CallPreview* checked) {
       // run_command gets both the stop token and the checked preview.
       return run_command(context, arguments, std::move(cancel), checked);
     }},
    {"http_request",
     [] {
       // The executor passes on only the arguments and the stop token; the context and the checked
       // preview are not forwarded.
       return tool_spec("http_request", "Make an HTTP or HTTPS request.",
                        {{"method", text("GET, POST, PUT, PATCH or DELETE")},
                         {"url", text("Absolute URL")},
                         {"body", text("Request body, optional")}},
                        {"url"});
     },
     http_request_preview,
     [](const ToolContext&, const JsonValue& arguments, std::stop_token cancel,
        const CallPreview*) { return http_request(arguments, std::move(cancel)); }},
    {"memory_add",
     [] {
       return tool_spec("memory_add", "Remember a fact, preference or lesson for future sessions.",
                        {{"text", text("What to remember, one self-contained sentence")}},
                        {"text"});
     },
     [](const ToolContext&, const JsonValue& arguments) -> Result<CallPreview> {
       // TRY returns the missing-argument failure from the preview itself, so a call without a
       // "text" string fails before anything runs. The change is marked reversible and has no
       // target.
       return make_preview(Risk::WriteReversible, NoTarget{},
                           "Remember: " + TRY(required_str(arguments, "text")));
     },
     [](const ToolContext& context, const JsonValue& arguments, std::stop_token,
        const CallPreview*) { return memory_add(context, arguments); }},
    {"memory_search",
     [] {
       return tool_spec("memory_search", "Search remembered facts.",
                        {{"query", text("Words to look for")}}, {"query"});
     },
     [](const ToolContext& context, const JsonValue&) -> Result<CallPreview> {
       // The query is not read here, so a call that lacks it still previews without error.
       return make_preview(Risk::Read, workspace_target(context), "Search memory");
     },
     [](const ToolContext& context, const JsonValue& arguments, std::stop_token,
        const CallPreview*) { return memory_search(context, arguments); }},
    {"skill_read",
     [] {
       return tool_spec(
           "skill_read",
           "Read notes distilled from a document the person gave you. Without `chapter` you get "
           "the skill's index, which lists its chapters; with it, the notes of that chapter.",
           {{"name", text("The skill's name")},
            {"chapter", whole_number("Chapter number, from 1")}},
           {"name"});
     },
     [](const ToolContext& context, const JsonValue& arguments) -> Result<CallPreview> {
       // As with memory_add, a missing or non-string "name" fails the preview, while "chapter" is
       // not checked here.
       return make_preview(Risk::Read, workspace_target(context),
                           "Read the skill `" + TRY(required_str(arguments, "name")) + "`");
     },
     [](const ToolContext& context, const JsonValue& arguments, std::stop_token,
        const CallPreview*) { return skill_read(context, arguments); }},
    {"plan_set",
     [] {
       // "steps" is required as an array of strings. plan_set and plan_step share plan_preview.
       return tool_spec("plan_set",
                        "Lay out the steps of the work before starting, or replace the plan "
                        "when it changes. A plan authorises nothing: each action is still "
                        "checked and may need approval.",
                        {{"steps", texts("Step titles, in order")}}, {"steps"});
     },
     plan_preview,
     [](const ToolContext& context, const JsonValue& arguments, std::stop_token,
        const CallPreview*) { return plan_set(context, arguments); }},
    {"plan_step",
     [] {
       return tool_spec(
           "plan_step",
           "Mark one step of the plan. Start a step before working on it and finish it when its "
           "result is known. Marking a pending step done or failed records both moves in one call.",
           {{"step", whole_number("Step number, starting at 1")},
            {"status", text("in_progress, done, failed or skipped")},
            {"note", text("What happened, in a few words; optional")}},
           {"step", "status"});
     },
     plan_preview,
     [](const ToolContext& context, const JsonValue& arguments, std::stop_token,
        const CallPreview*) { return plan_step(context, arguments); }},
    {"python_packages",
     [] {
       // Like list_files, this tool requires no keys, so a call without packages is valid, and
       // parse_package_list reads the absent list as empty.
       return tool_spec("python_packages", python_packages_description(),
                        {{"packages", texts("Package names as on PyPI, optionally pinned: "
                                            "numpy, scipy==1.14.1. Empty to only create the "
                                            "environment.")}},
                        {});
     },
     python_packages_preview,
     [](const ToolContext& context, const JsonValue& arguments, std::stop_token cancel,
        const CallPreview*) { return python_packages(context, arguments, std::move(cancel)); }},
    {"graph_query",
     [] {
       return tool_spec("graph_query",
                        "Ask the workspace knowledge graph a question about the code: what "
                        "connects to what, where something is used. Prefer this over reading "
                        "many files.",
                        {{"question", text("Question in plain words")}}, {"question"});
     },
     graph_preview,
     [](const ToolContext& context, const JsonValue& arguments, std::stop_token cancel,
        const CallPreview*) {
       // The three graph tools share graph_tool and graph_preview and are told apart only by the
       // name string passed here, which matches the entry's own name.
       return graph_tool(context, "graph_query", arguments, std::move(cancel));
     }},
    {"graph_explain",
     [] {
       return tool_spec("graph_explain",
                        "Explain one symbol, file or concept of the workspace and its connections.",
                        {{"name", text("Name of the symbol, file or concept")}}, {"name"});
     },
     graph_preview,
     [](const ToolContext& context, const JsonValue& arguments, std::stop_token cancel,
        const CallPreview*) {
       return graph_tool(context, "graph_explain", arguments, std::move(cancel));
     }},
    {"graph_path",
     [] {
       return tool_spec("graph_path", "Show how two things in the workspace are connected.",
                        {{"from", text("First name")}, {"to", text("Second name")}},
                        {"from", "to"});
     },
     graph_preview,
     [](const ToolContext& context, const JsonValue& arguments, std::stop_token cancel,
        const CallPreview*) {
       return graph_tool(context, "graph_path", arguments, std::move(cancel));
     }},
    {kActivityLevelTool, nullptr, activity_level_preview,
     [](const ToolContext& context, const JsonValue& arguments, std::stop_token,
        const CallPreview*) { return activity_level(context, arguments); }},
};

}  // namespace

// The span views the static table, so it stays valid for the whole run of the program.
std::span<const BuiltinTool> builtin_tools() {
  return kBuiltinTools;
}

// A linear, case-sensitive scan over the sixteen entries. The pointer refers into the static table
// and must not be freed.
const BuiltinTool* find_builtin_tool(std::string_view name) {
  for (const BuiltinTool& tool : kBuiltinTools)
    if (tool.name == name)
      return &tool;
  return nullptr;
}

// Skips the one entry with a null spec, activity_level, so this yields fifteen specs, built afresh
// on each call. find_builtin_tool still finds activity_level for preview and execution.
std::vector<providers::ToolSpec> builtin_tool_specs() {
  std::vector<providers::ToolSpec> specs;
  for (const BuiltinTool& tool : kBuiltinTools)
    if (tool.spec)
      specs.push_back(tool.spec());
  return specs;
}

std::vector<providers::ToolSpec> activity_level_tool_spec(
    std::span<const std::string> level_names) {
  // With zero or one level there is nowhere to move, so no tool is offered.
  if (level_names.size() < 2)
    return {};
  // The names are joined with ", ", so levels low, mid and high give "low, mid, high" inside the
  // description's parentheses.
  std::string joined;
  for (const auto& name : level_names) {
    if (!joined.empty())
      joined += ", ";
    joined += name;
  }
  std::vector<providers::ToolSpec> specs;
  // Only "level" is required. "checklist" maps each item's wording to the person's answer, both as
  // strings.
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
  // The names are kept in a local vector so that the span passed on refers to storage that lives
  // through the call.
  std::vector<std::string> names = level_names(vertical);
  return activity_level_tool_spec(names);
}

}  // namespace brenvik::tools
