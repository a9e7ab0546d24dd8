#pragma once

// python_packages: the workspace's own Python environment, made and filled by the outside `uv`.

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/json_writer.h"
#include "base/result.h"
#include "core/sandbox/policy.h"
#include "core/sandbox/runner.h"
#include "core/tools/tool_context.h"

namespace brenvik::tools {

using Environment = std::vector<std::pair<std::string, std::string>>;

// The first "uv" on PATH that is a regular file (links followed), or none.
std::optional<std::filesystem::path> find_uv_on_path();

// What every uv run may touch: the workspace (read and write), the folder of the real uv, the
// certificate folder and file the environment names when they exist; network allowed.
sandbox::SandboxPolicy uv_policy(const std::filesystem::path& workspace);

// The variables given to every uv run: its cache and Python folders in the workspace, then the
// proxy, certificate and package-index variables of our own environment that are set.
Environment uv_environment(const std::filesystem::path& workspace);

// Runs "uv" with the arguments in the workspace (600 s at most). A uv that cannot be started is
// an error saying where to get it.
Result<sandbox::ProcessOutput> run_uv(const std::vector<std::string>& arguments,
                                      const std::filesystem::path& workspace,
                                      const sandbox::SandboxPolicy& policy,
                                      const Environment& environment, std::stop_token cancel);

// "packages", optional. Makes ".venv-brenvik" when it is missing, then installs the packages
// into it; a failing uv gives its output with ok false.
Result<ToolOutcome> python_packages(const ToolContext& context, const JsonValue& arguments,
                                    std::stop_token cancel);

}  // namespace brenvik::tools
