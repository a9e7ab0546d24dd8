/*
 * Runs the single program of a run_command call under the kernel sandbox, which may read and write
 * only the workspace and has no network, and reports its output with how it ended. Every folder
 * decision goes through command_folder: the run itself and the gate questions about a folder
 * outside the workspace or one holding the data home. run_command rejects NUL bytes, refuses to
 * run if the folder now differs from the checked preview, runs the program, then marks the graph
 * stale.
 */
#include "core/tools/command_tool.h"

#include <utility>
#include <vector>

#include "base/utf8.h"
#include "core/sandbox/runner.h"
#include "core/tools/arguments.h"
#include "core/tools/paths.h"
#include "ledger/policy.h"

namespace brenvik::tools {

namespace fs = std::filesystem;

namespace {

// The folder the program runs in: "cwd" resolved when it is text, else the workspace.
Result<fs::path> command_folder(const ToolContext& context, const JsonValue& arguments) {
  if (auto cwd = optional_str(arguments, "cwd")) {
    TRY(refuse_nul("cwd", *cwd));
    return resolve_path(context.workspace, *cwd);
  }
  return context.workspace;
}

// A cancelled or timed-out run is named so even if it has an exit code. A run with no code and
// neither flag ended by a signal. With the default timeout this gives "timed out after 120 s".
std::string ending(const sandbox::ProcessOutput& output, std::chrono::seconds timeout) {
  if (output.cancelled)
    return "cancelled";
  if (output.timed_out)
    return "timed out after " + std::to_string(timeout.count()) + " s";
  if (output.code)
    return "exit code " + std::to_string(*output.code);
  return "killed by a signal";
}

}  // namespace

Result<ToolOutcome> run_command(const ToolContext& context, const JsonValue& arguments,
                                std::stop_token cancel, const CallPreview* checked,
                                std::chrono::seconds timeout) {
  const std::string program = TRY(required_str(arguments, "program"));
  TRY(refuse_nul("program", program));
  std::vector<std::string> args;
  if (arguments.is_object() && arguments.contains("args"))
    args = string_items(arguments["args"]);
  for (const auto& arg : args)
    TRY(refuse_nul("args", arg));
  const fs::path cwd = TRY(command_folder(context, arguments));
  // Only a preview carrying a string "cwd" is compared; one without it lets the run go on.
  if (checked != nullptr) {
    auto approved = checked->display.find("cwd");
    if (approved != checked->display.end() && approved->is_string() && *approved != path_text(cwd))
      return fail("the folder now resolves to " + path_text(cwd) + ", not to " +
                  approved->get<std::string>() + " as checked; nothing was done");
  }

  sandbox::SandboxPolicy policy;
  policy.read_only = {context.workspace};
  policy.writable = {context.workspace};
  policy.network = false;
  const sandbox::ProcessOutput output = TRY(sandbox::run_sandboxed({
      .program = program,
      .args = std::move(args),
      .cwd = cwd,
      .env = {},
      .cancel = std::move(cancel),
      .policy = std::move(policy),
      .timeout = timeout,
  }));

  std::string text = output.stdout_text;
  if (!output.stderr_text.empty())
    text += "\n[stderr]\n" + output.stderr_text;
  text += "\n[" + ending(output, timeout) + "]";
  // Set whatever the outcome, since even a failing program may have changed files.
  if (context.graph_stale)
    context.graph_stale->store(true);

  ToolOutcome outcome;
  outcome.result = std::string(trim_white_space(text));
  // An exit code that is absent compares unequal to 0, so a run killed by a signal is not ok.
  outcome.ok = !output.cancelled && !output.timed_out && output.code == 0;
  outcome.sandbox = sandbox::to_string(output.sandbox);
  return outcome;
}

std::optional<std::string> command_cwd_outside_workspace(const ToolContext& context,
                                                         const JsonValue& arguments) {
  auto cwd = command_folder(context, arguments);
  // A folder that fails to resolve gives none, since the call will fail on its own.
  if (!cwd || is_path_within(cwd->native(), context.workspace.native()))
    return std::nullopt;
  return path_text(*cwd);
}

bool command_reaches_data_home(const ToolContext& context, const JsonValue& arguments,
                               bool sandboxed) {
  // Resolving "" yields the workspace itself; if that fails, the answer is true, so a person is
  // asked.
  auto workspace = resolve_path(context.workspace, "");
  if (!workspace || holds_data_home(context.data_home, *workspace))
    return true;
  // Sandboxed, only the workspace is writable, so the folder the program runs in does not matter.
  if (sandboxed)
    return false;
  auto cwd = command_folder(context, arguments);
  return !cwd || holds_data_home(context.data_home, *cwd);
}

}  // namespace brenvik::tools
