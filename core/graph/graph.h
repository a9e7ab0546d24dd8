#pragma once
// The workspace knowledge graph: the outside `graphify` program, found, given a private output
// folder per workspace and run confined by the sandbox. Its answers are read from its exit code
// and output only.
//
// Two runs on one workspace never overlap: each holds an exclusive lock on
// `graphs/<key>.lock` beside the graph folder (outside what the program may write) while it runs.

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "core/sandbox/policy.h"
#include "core/sandbox/runner.h"

namespace brenvik::graph {

// How long a run may take; the product uses the defaults.
struct GraphTimeouts {
  std::chrono::milliseconds update = std::chrono::seconds(900);
  std::chrono::milliseconds query = std::chrono::seconds(120);
};

// The program: BRENVIK_GRAPHIFY when set (only that, and only when it is a regular file), else
// "graphify" beside the running program, else <home>/tools/bin/graphify; none when not found.
std::optional<std::filesystem::path> graph_tool_path(const std::filesystem::path& data_home);

// <home>/graphs/<first 16 hex digits of the SHA-256 of the workspace path's text>.
std::filesystem::path graph_dir(const std::filesystem::path& data_home,
                                const std::filesystem::path& workspace);

// GRAPHIFY_OUT, GRAPHIFY_BACKEND, GRAPHIFY_QUERY_LOG_DISABLE, GRAPHIFY_NO_TIPS, in this order.
std::vector<std::pair<std::string, std::string>> graph_tool_env(
    const std::filesystem::path& data_home, const std::filesystem::path& workspace);

// Reads the workspace, the program's installation folder (two levels above the executable's
// canonical path, left out when that is "/", the home folder or a folder holding the data home),
// <home>/tools and the repository's `.git`; reads the `.gitignore` files from the workspace up to
// the repository root; writes only the graph folder; no network. What does not exist is left out.
sandbox::SandboxPolicy graph_sandbox_policy(const std::filesystem::path& data_home,
                                            const std::filesystem::path& workspace,
                                            const std::filesystem::path& executable);

// Runs the program once in the workspace under the lock of its graph folder. Fails with the
// not-installed message, the system's text when the graph folder cannot be made, or the runner's
// error. A lock wait that outlasts `timeout` or is stopped fails with kind TimedOut or Cancelled.
Result<sandbox::ProcessOutput> run_graph_tool(const std::vector<std::string>& arguments,
                                              std::chrono::milliseconds timeout,
                                              const std::filesystem::path& data_home,
                                              const std::filesystem::path& workspace,
                                              std::stop_token cancel);

struct GraphUpdate {
  std::filesystem::path graph_json;
  std::string summary;  // the program's line about nodes, or "graph updated"
};

// Builds or refreshes the workspace's graph: "indexing failed: {output}" unless the program exits
// with 0 and `graph.json` is then a regular file; a lock wait that is stopped or outlasts the
// time is "indexing failed: {why}" of kind Cancelled or TimedOut.
Result<GraphUpdate> update_graph(const std::filesystem::path& data_home,
                                 const std::filesystem::path& workspace, std::stop_token cancel,
                                 const GraphTimeouts& timeouts = {});

// Answers one query ("query", "explain" or "path" with its arguments), updating first when the
// workspace has no graph yet. Exit 3 lists candidates, 4 says nothing matches (both answers);
// any other ending is "graph {command} failed: {output}".
Result<std::string> query_graph(const std::filesystem::path& data_home,
                                const std::filesystem::path& workspace, const std::string& command,
                                const std::vector<std::string>& command_arguments,
                                std::stop_token cancel, const GraphTimeouts& timeouts = {});

}  // namespace brenvik::graph
