#pragma once

// The graph tool's install and the project map of a session's workspace: the five graph methods
// and the two jobs they start. The install runs `uv` into <home>/tools and ends with a "graph"
// event; a map build runs the graph tool on a workspace and ends with a "graph-map" event. At most
// one install runs, and at most one build per workspace; the slots' locks are never held while a
// program runs, the `uv` probe included. Across processes the tools folder's install lock
// (app/install_lock.h) lets one install run: another process's install waits for it, and its
// status reads "installing" meanwhile.

#include <stop_token>
#include <string>

#include "app/dispatcher.h"

namespace brenvik::app {

// The package the install asks `uv` for.
inline constexpr const char* kGraphToolPackage = "graphifyy==0.9.106";

// Starts an install when the tool is missing, `uv` answers and none runs; then the tool's status
// (so a started install already reads "installing"). Never fails.
JsonValue ensure_graph_tool(LocalApi& api);

// The install job: `uv tool install` into <home>/tools, bounded by 600 s and stopped by `stop`
// (raised when the LocalApi closes). Settles the install state, then pushes "graph".
void install_graph_tool(LocalApi& api, std::stop_token stop);

// {state, workspace, mapped, built_at} with `error` (failed) or `summary` (ready after a build of
// this process). Never fails.
JsonValue read_graph_map_state(LocalApi& api, const std::string& workspace);

// Starts a map build of the session's workspace unless one runs; then its map state. Fails with
// the store's text for the session, or when the tool is not installed.
Result<JsonValue> start_graph_build(LocalApi& api, const std::string& session);

// The build job: updates the workspace's graph, settles its entry (a cancelled build leaves
// none), then pushes "graph-map" with `session`.
void build_graph(LocalApi& api, const std::string& workspace, std::stop_source cancel,
                 const std::string& session);

// Cancels the running build of the session's workspace, if any; then its map state, which reads
// "building" until the job has ended.
Result<JsonValue> cancel_graph_build(LocalApi& api, const std::string& session);

Result<JsonValue> method_graph_status(LocalApi& api, const JsonValue& params);
Result<JsonValue> method_graph_ensure(LocalApi& api, const JsonValue& params);
Result<JsonValue> method_graph_map(LocalApi& api, const JsonValue& params);
Result<JsonValue> method_graph_build(LocalApi& api, const JsonValue& params);
Result<JsonValue> method_graph_cancel(LocalApi& api, const JsonValue& params);

}  // namespace brenvik::app
