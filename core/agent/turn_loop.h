#pragma once

// The body of a run: passes that each settle open tool calls, stop, or ask the model once.

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/agent/agent.h"
#include "core/agent/conversation.h"
#include "core/agent/model_calls.h"

namespace brenvik::agent {

inline constexpr uint32_t kMaxPasses = 40;

inline constexpr std::string_view kDeclinedText = "The model declined this request.";
inline constexpr std::string_view kCutOffText = "[The answer was cut off at the output limit.]";

// Runs passes until the model's answer ends the conversation (Done), a call waits or `cancel`
// is set (Waiting), a limit stops the run (LimitReached), or something fails. A stop request
// reaches the model request in flight; nothing is recorded for a request it interrupted.
// `history` holds the session's events as last read; each pass brings it up to date instead of
// reading the session again.
Result<RunOutcome> turn_loop(Agent& agent, const std::string& session, SessionHistory& history,
                             std::stop_token cancel);

// Settles these calls of the session's last answer through the gate, in order, as a pass of the
// loop does: Waiting when one must wait (those after it are left), none once all are settled.
Result<std::optional<RunOutcome>> settle_open_calls(Agent& agent, const std::string& session,
                                                    SessionHistory& history,
                                                    const std::vector<ToolUsePart>& calls,
                                                    std::stop_token cancel);

// Records the call's failure as kind::kModelFailed, publishes it and gives `failure` back. A failed
// append is dropped.
Error record_model_failed(Agent& agent, const ModelCall& call, const Error& failure);

}  // namespace brenvik::agent
