#pragma once

// The session, run and ledger methods of the local surface, and the operations that other
// methods reuse. Each method reads its parameters in its fixed order; the first that fails
// decides the error text.

#include <filesystem>
#include <optional>
#include <string>

#include "app/dispatcher.h"
#include "core/config.h"
#include "store/store.h"

namespace brenvik::app {

Result<JsonValue> method_sessions(LocalApi& api, const JsonValue& params);
Result<JsonValue> method_session_new(LocalApi& api, const JsonValue& params);
Result<JsonValue> method_session_mode(LocalApi& api, const JsonValue& params);
Result<JsonValue> method_send(LocalApi& api, const JsonValue& params);
Result<JsonValue> method_resume(LocalApi& api, const JsonValue& params);
Result<JsonValue> method_busy(LocalApi& api, const JsonValue& params);
Result<JsonValue> method_events(LocalApi& api, const JsonValue& params);
Result<JsonValue> method_verify(LocalApi& api, const JsonValue& params);
Result<JsonValue> method_approvals(LocalApi& api, const JsonValue& params);
Result<JsonValue> method_decide(LocalApi& api, const JsonValue& params);
Result<JsonValue> method_undo(LocalApi& api, const JsonValue& params);
Result<JsonValue> method_plan(LocalApi& api, const JsonValue& params);
Result<JsonValue> method_level(LocalApi& api, const JsonValue& params);
Result<JsonValue> method_usage(LocalApi& api, const JsonValue& params);
Result<JsonValue> method_budget(LocalApi& api, const JsonValue& params);

// The ledger checked from its first event: `ok` with the failure's `reason` and `seq`, or with
// the count of `events`, the `head`, the `writer` and the signed `approvals`.
JsonValue ledger_report(Store& store);

// config.json's chosen_model; "{path}: {why}" when config.json does not read.
Result<ModelChoice> require_model(const std::filesystem::path& data_home);

// A new session in the workspace (resolved to its canonical path) with the mode given, else
// config.json's, else kModeAsk; its JSON form. Fails with "the folder {} does not exist", "{} is
// not a folder", "unknown mode `{}`" or the store's text.
Result<JsonValue> create_session(LocalApi& api, const std::string& workspace,
                                 const std::optional<std::string>& mode,
                                 const std::string& provider, const std::string& model);

// Starts the session's run and returns at once, a message once it is recorded; the error of
// SessionServer::start_run.
Result<void> start_session_run(LocalApi& api, const std::string& session,
                               std::optional<std::string> message);

// Signs the decision with this computer's key and hands it to the session server;
// {"recorded": true}, with "deferred" and the reason when the session cannot run now.
Result<JsonValue> decide_locally(LocalApi& api, const std::string& request_hash, bool approve);

}  // namespace brenvik::app
