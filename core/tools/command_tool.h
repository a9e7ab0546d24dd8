#pragma once

// run_command: one program in the workspace, confined to it, without network.

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/json_writer.h"
#include "base/result.h"
#include "core/tools/call_preview.h"
#include "core/tools/tool_context.h"

namespace brenvik::tools {

inline constexpr std::chrono::seconds kCommandTimeout{120};

// "program", required; "args" (its string items) and "cwd" (resolved; else the workspace),
// optional. The output, the standard error after "[stderr]", and the ending in brackets. A
// program that cannot be started is an error; one that fails, is killed, times out or is
// cancelled gives a result with ok false. With a `checked` preview whose "cwd" differs from
// where the folder resolves now, nothing runs.
Result<ToolOutcome> run_command(const ToolContext& context, const JsonValue& arguments,
                                std::stop_token cancel, const CallPreview* checked,
                                std::chrono::seconds timeout = kCommandTimeout);

// The folder a run_command call would run in, when it lies outside the workspace; none when it
// is inside, or when the call's folder does not resolve (the call then fails on its own). The
// policy does not see the folder, so the gate asks before such a call.
std::optional<std::string> command_cwd_outside_workspace(const ToolContext& context,
                                                         const JsonValue& arguments);

// Why a person must be asked before this command whatever the grants and the mode: its
// writable folder (the workspace) holds the data home, or, run without the sandbox, the folder it
// runs in does. Grants live in that database, so a command there could issue its own. Landlock
// cannot take a folder out of an allowed one.
inline constexpr std::string_view kChangesOwnData =
    "this command can change Brenvik's own data folder";

// Whether the call would run with the data home within its reach, as above.
bool command_reaches_data_home(const ToolContext& context, const JsonValue& arguments,
                               bool sandboxed);

}  // namespace brenvik::tools
