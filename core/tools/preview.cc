/*
 * Builds the preview of a proposed tool call: a risk level, the target that policy grants are
 * matched against, and a display map for the person who may approve it. describe_tool_call hands
 * the call to a builtin tool's preview function or to the MCP preview. The builtin previews start
 * from make_preview and then add display keys. File paths go through resolve_path and are refused
 * when they lie in the data home, so such calls fail before anyone is asked.
 */
#include "core/tools/preview.h"

#include <sys/stat.h>

#include "base/id.h"
#include "base/utf8.h"
#include "core/sandbox/runner.h"
#include "core/tools/arguments.h"
#include "core/tools/builtin_tools.h"
#include "core/tools/mcp_tools.h"
#include "core/tools/paths.h"
#include "core/tools/preview_lines.h"
#include "core/tools/web_address.h"
#include "core/vertical/levels.h"

namespace brenvik::tools {

namespace {

// A file tool's path resolved; one inside the data home is refused before anyone is asked.
Result<std::filesystem::path> file_tool_path(const ToolContext& context, std::string_view given) {
  auto resolved = TRY(resolve_path(context.workspace, given));
  if (is_in_data_home(context.data_home, resolved))
    return fail(std::string(kOwnDataRefusal), ErrorKind::InvalidInput);
  return resolved;
}

}  // namespace

// Each preview starts with "summary" as its only display key, and callers add their own keys
// afterwards.
CallPreview make_preview(Risk risk, ActionTarget target, std::string summary) {
  CallPreview preview;
  preview.risk = risk;
  preview.target = std::move(target);
  preview.display = {{"summary", std::move(summary)}};
  return preview;
}

PathTarget workspace_target(const ToolContext& context) {
  return PathTarget{path_text(context.workspace)};
}

Result<CallPreview> read_file_preview(const ToolContext& context, const JsonValue& arguments) {
  std::string path = path_text(TRY(file_tool_path(context, TRY(required_str(arguments, "path")))));
  return make_preview(Risk::Read, PathTarget{path}, "Read " + path);
}

Result<CallPreview> folder_preview(const ToolContext& context, const JsonValue& arguments) {
  std::string folder = path_text(context.workspace);
  // Even without a path, the workspace itself is checked, since resolving "" yields the workspace;
  // a workspace inside the data home is therefore refused too.
  if (std::optional<std::string> given = optional_str(arguments, "path"))
    folder = path_text(TRY(file_tool_path(context, *given)));
  else
    TRY(file_tool_path(context, ""));
  return make_preview(Risk::Read, PathTarget{folder}, "Look inside " + folder);
}

Result<CallPreview> write_file_preview(const ToolContext& context, const JsonValue& arguments) {
  auto resolved = TRY(file_tool_path(context, TRY(required_str(arguments, "path"))));
  std::string content = TRY(required_str(arguments, "content"));
  struct stat info {};
  // stat follows links, so a path naming a link to an existing file is previewed as a replacement.
  // The result only chooses the wording and sets replaces_existing.
  bool exists = ::stat(resolved.c_str(), &info) == 0;
  std::string path = path_text(resolved);
  CallPreview preview = make_preview(Risk::WriteReversible, PathTarget{path},
                                     std::string(exists ? "Replace " : "Create ") + path + " (" +
                                         std::to_string(content.size()) + " bytes)");
  preview.display["path"] = path;
  preview.display["replaces_existing"] = exists;
  preview.display["content_preview"] = preview_lines(content, 40);
  return preview;
}

Result<CallPreview> run_command_preview(const ToolContext& context, const JsonValue& arguments) {
  std::string program = TRY(required_str(arguments, "program"));
  std::vector<std::string> args;
  // args is read only when it is an array; any other shape leaves the preview without arguments.
  if (arguments.is_object() && arguments.contains("args") && arguments["args"].is_array())
    args = string_items(arguments["args"]);
  std::string cwd = path_text(context.workspace);
  // cwd is resolved for display only and does not enter the target.
  if (std::optional<std::string> given = optional_str(arguments, "cwd"))
    cwd = path_text(TRY(resolve_path(context.workspace, *given)));
  std::string summary = "Run: " + program + " ";
  for (size_t i = 0; i < args.size(); ++i)
    summary += (i ? " " : "") + args[i];
  // Landlock support is probed at preview time, and the answer sets both sandbox_available and the
  // sandbox line shown.
  bool sandboxed = sandbox::probe_landlock();
  CallPreview preview = make_preview(Risk::Exec, CommandTarget{program, args}, std::move(summary));
  preview.sandbox_available = sandboxed;
  preview.display["program"] = program;
  preview.display["args"] = args;
  preview.display["cwd"] = cwd;
  preview.display["sandbox"] = sandboxed ? "landlock: writes limited to the workspace, no network"
                                         : "none: the command runs with your full permissions";
  return preview;
}

Result<CallPreview> http_request_preview(const ToolContext&, const JsonValue& arguments) {
  std::string url = TRY(required_str(arguments, "url"));
  ParsedUrl parsed = TRY(parse_http_url(url));
  std::string method = optional_str(arguments, "method").value_or("GET");
  // Only ASCII letters are upper-cased, so "post" becomes "POST" and any other byte stays as
  // given.
  for (char& c : method)
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  // The policy target is the parsed host alone, so grants match on the host whatever the method or
  // path.
  CallPreview preview = make_preview(Risk::Network, HostTarget{parsed.host}, method + " " + url);
  std::optional<std::string> body = optional_str(arguments, "body");
  preview.display["body_preview"] = body ? JsonValue(preview_lines(*body, 20)) : JsonValue(nullptr);
  return preview;
}

Result<CallPreview> python_packages_preview(const ToolContext& context,
                                            const JsonValue& arguments) {
  std::vector<std::string> packages = TRY(parse_package_list(arguments));
  std::string summary = "Create the Python environment";
  std::string listed = "(no packages: only the environment)";
  // With packages ["numpy", "pandas"], the summary ends "numpy, pandas" and the listed block is
  // "numpy\npandas". With no packages, the call only creates the environment.
  if (!packages.empty()) {
    summary = "Install Python packages from PyPI: ";
    listed.clear();
    for (size_t i = 0; i < packages.size(); ++i) {
      summary += (i ? ", " : "") + packages[i];
      listed += (i ? "\n" : "") + packages[i];
    }
  }
  CallPreview preview =
      make_preview(Risk::Network, HostTarget{std::string(kPackageIndexHost)}, std::move(summary));
  preview.display["packages"] = packages;
  preview.display["content_preview"] =
      "into " + path_text(context.workspace / kPythonEnvFolder) + "\n" + listed +
      "\nPackages are code written by other people. They run when your code imports them.";
  return preview;
}

Result<CallPreview> activity_level_preview(const ToolContext& context, const JsonValue& arguments) {
  const Vertical* vertical = context.vertical;
  // With fewer than two levels there is nothing to switch between, so the tool is refused.
  if (!vertical || vertical->levels.size() < 2)
    return fail("this session is not in a vertical with levels of activity",
                ErrorKind::InvalidInput);
  std::string name = TRY(required_str(arguments, "level"));
  // levels.size() serves as the not-found marker. If two levels share a name, the later index
  // wins.
  size_t wanted = vertical->levels.size();
  for (size_t i = 0; i < vertical->levels.size(); ++i)
    if (vertical->levels[i].name == name)
      wanted = i;
  if (wanted == vertical->levels.size()) {
    std::string names;
    for (const Level& level : vertical->levels)
      names += (names.empty() ? "" : ", ") + level.name;
    return fail("there is no level `" + name + "`. The levels are: " + names,
                ErrorKind::InvalidInput);
  }
  Store store = context.store;
  CurrentLevel current = TRY(current_level(*vertical, store, context.session, now_ms()));
  // Staying at or going below the current level is previewed as a read of the session's records,
  // with no checklist.
  if (wanted <= current.index)
    return make_preview(Risk::Read, workspace_target(context),
                        "Lower the activity level to " + name);

  const Level& level = vertical->levels[wanted];
  // Raising the level is marked WriteIrreversible with no target, and the display shows the
  // level's checklist together with the answers given.
  CallPreview preview =
      make_preview(Risk::WriteIrreversible, NoTarget{},
                   "Raise the activity level to `" + name + "`. " + level.description);
  const JsonValue* given = nullptr;
  if (arguments.is_object() && arguments.contains("checklist") &&
      arguments["checklist"].is_object())
    given = &arguments["checklist"];
  JsonValue checklist = JsonValue::array();
  std::string lines;
  for (const std::string& item : level.checklist) {
    // Only a string value under the item's exact text counts as an answer; a number or a missing
    // key is shown as not answered.
    std::optional<std::string> answer;
    if (given && given->contains(item) && (*given)[item].is_string())
      answer = (*given)[item].get<std::string>();
    checklist.push_back({{"answer", answer.value_or("(not answered)")}, {"item", item}});
    // The JSON entry keeps the answer as given, while the text trims white space. An answer of
    // only spaces therefore reads "(NOT ANSWERED)" in content_preview but appears unchanged in
    // checklist.
    std::string_view trimmed = answer ? trim_white_space(*answer) : std::string_view();
    lines +=
        item + "\n    \u2192 " + (trimmed.empty() ? "(NOT ANSWERED)" : std::string(trimmed)) + "\n";
  }
  // With valid_minutes 30, the text says the level lasts 30 minutes; without it, the level lasts
  // for the rest of the session.
  lines += level.valid_minutes
               ? "If you approve, this level lasts " + std::to_string(*level.valid_minutes) +
                     " minutes for this session."
               : std::string("If you approve, this level lasts for the rest of this session.");
  lines += "\nApprove only if every answer above is what you said and is true.";
  preview.display["level"] = name;
  preview.display["checklist"] = std::move(checklist);
  preview.display["valid_minutes"] =
      level.valid_minutes ? JsonValue(*level.valid_minutes) : JsonValue(nullptr);
  preview.display["content_preview"] = std::move(lines);
  return preview;
}

Result<CallPreview> describe_tool_call(const ToolContext& context, std::string_view name,
                                       const JsonValue& arguments) {
  // Builtin names are checked before the mcp__ prefix, so a builtin name starting with mcp__ would
  // win.
  if (const BuiltinTool* tool = find_builtin_tool(name))
    return tool->preview(context, arguments);
  if (name.starts_with("mcp__"))
    return describe_mcp_tool_call(context, name, arguments);
  // This failure is InvalidInput, while an mcp__ name that no server offers fails as NotFound on
  // the MCP side.
  return fail("unknown tool `" + std::string(name) + "`", ErrorKind::InvalidInput);
}

}  // namespace brenvik::tools
