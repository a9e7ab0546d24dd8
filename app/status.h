#pragma once

// The status report: what the front end needs to draw its frame and decide on the first-run
// onboarding, computed afresh on every call.

#include "app/dispatcher.h"

namespace brenvik::app {

// {backend, device_key, first_run, graph, graph_installed, home, ledger {events, head},
// listening_error, listening_port, mode, model {base_url, connected, name, provider}, sandbox,
// settings_error}. `graph_installed` is true exactly when `graph` is "ready": one lookup of the
// program gives both. `settings_error` is null, or "{path}: {why}" for the first of config.json
// and secrets.json that does not read (the model and mode are then the defaults). Fails only
// with the store's text.
Result<JsonValue> report_status(LocalApi& api);

Result<JsonValue> method_status(LocalApi& api, const JsonValue& params);

// Runs the process's sandbox probe on a task of `api`, unless it has run or was started: the
// window starts it while its page loads, so that the first status finds its answer. The answer is
// kept on the data home: until the probe has run, status answers what it found last there.
void start_sandbox_probe(LocalApi& api);

// The graph tool's state: "ready" when its program is found, else by the install state:
// "installing", "failed" with `error`, or "missing" / "needs_uv" by whether `uv` answered its
// last lookup (LocalApi::uv().recent(): at most one a minute). Never fails.
JsonValue get_graph_tool_status(LocalApi& api);

}  // namespace brenvik::app
