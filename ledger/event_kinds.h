#pragma once

// The kinds of ledger event, each named once. An event's kind is part of its signed body, so
// these texts are a format: changing one orphans every event already written under it. Beside
// each kind, its actor and the members of its `data` (a blob member holds the hash of a blob).

#include <array>
#include <string_view>

namespace brenvik::kind {

// --- The store ---------------------------------------------------------------------------------

// system, seq 1: {alg "ed25519", pubkey (hex)}, the first writer key.
inline constexpr std::string_view kLedgerGenesis = "ledger.genesis";
// Read only: {pubkey (hex)}, the writer key from here on.
inline constexpr std::string_view kKeyRotated = "key.rotated";

// human: {mode, model, provider, title, workspace}.
inline constexpr std::string_view kSessionStarted = "session.started";
// human: {mode}.
inline constexpr std::string_view kModeChanged = "mode.changed";
// system: {source}.
inline constexpr std::string_view kSessionTainted = "session.tainted";

// agent: {args (blob), call_id, risk, tool}.
inline constexpr std::string_view kToolProposed = "tool.proposed";
// system: {call_id, decision "allow", grant_id (or null)} or {call_id, decision "ask", reason}.
inline constexpr std::string_view kPolicyDecided = "policy.decided";
// agent: {call_id}.
inline constexpr std::string_view kToolStarted = "tool.started";
// system: {call_id, reason}.
inline constexpr std::string_view kToolDenied = "tool.denied";
// agent: {call_id, extra, ok, result (blob)}, and undo_blob, undo_path when the call can be undone.
inline constexpr std::string_view kToolFinished = "tool.finished";
// system: {call_id, reason}.
inline constexpr std::string_view kToolInterrupted = "tool.interrupted";
// human: {call_id, restored}.
inline constexpr std::string_view kUndoApplied = "undo.applied";

// system: the approval request {args_hash, call_id, expires_at, head_hash, head_seq, nonce, risk,
// session, tool}.
inline constexpr std::string_view kApprovalRequested = "approval.requested";
// human: the signed decision {alg, approver_key, decision, request_hash, sig}.
inline constexpr std::string_view kApprovalDecided = "approval.decided";

// human: {budget, expires_at, grant_id, scope}.
inline constexpr std::string_view kGrantIssued = "grant.issued";
// human: {grant_id}.
inline constexpr std::string_view kGrantRevoked = "grant.revoked";

// system: {def_hash, server, tool}.
inline constexpr std::string_view kMcpToolChanged = "mcp.tool_changed";
// human: {risk, server, tool}.
inline constexpr std::string_view kMcpToolTrusted = "mcp.tool_trusted";

// human: {alg "ed25519", key_id, name, noise_pub, sign_pub}.
inline constexpr std::string_view kDevicePaired = "device.paired";
// human: {key_id}.
inline constexpr std::string_view kDeviceRevoked = "device.revoked";

// agent: {text (blob)}.
inline constexpr std::string_view kMemoryCommitted = "memory.committed";
// human: {memory_id}.
inline constexpr std::string_view kMemoryRemoved = "memory.removed";

// human: {every_ms, prompt (blob), schedule_id, workspace}.
inline constexpr std::string_view kScheduleCreated = "schedule.created";
// system, in the session it started: {schedule_id}.
inline constexpr std::string_view kScheduleFired = "schedule.fired";
// human: {schedule_id}.
inline constexpr std::string_view kScheduleRemoved = "schedule.removed";

// --- The agent and the skill builder -----------------------------------------------------------

// human: {content (blob: the message text)}.
inline constexpr std::string_view kMsgUser = "msg.user";
// agent: the call's usage {model, stop, ms, input_tokens, cache_read_tokens, cache_write_tokens,
// output_tokens, reasoning_tokens, cost, cost_micro_usd, request_id, retry}, vertical,
// content (blob: the answer's parts as a JSON array).
inline constexpr std::string_view kModelResponse = "model.response";
// agent: {model, ms, error, input_tokens, output_tokens, retry}.
inline constexpr std::string_view kModelFailed = "model.failed";
// system: the summary call's usage, up_to_seq, covers, summary (blob).
inline constexpr std::string_view kContextCompacted = "context.compacted";

// system: {run}, and resumed true when a closed run is reopened.
inline constexpr std::string_view kRunStarted = "run.started";
// system: {run, outcome "done", "stopped" or "failed"}, and error when it failed; outcome
// "interrupted" when a later start ended a run that the application's close cut off.
inline constexpr std::string_view kRunEnded = "run.ended";

// Read only: {scope, max_cost, max_tokens, max_calls, action}.
inline constexpr std::string_view kLimitSet = "limit.set";
// system: {action, scope, why}.
inline constexpr std::string_view kLimitReached = "limit.reached";

// agent: {revision, run, steps}.
inline constexpr std::string_view kPlanSet = "plan.set";
// agent: {note (or null), run, status, step}.
inline constexpr std::string_view kStepUpdated = "step.updated";

// Read only: {name, version}.
inline constexpr std::string_view kVerticalInstalled = "vertical.installed";
// Read only: {hash, name, version}; no name when the session left its vertical.
inline constexpr std::string_view kVerticalActivated = "vertical.activated";
// human: {checklist, level, until (or null), vertical}.
inline constexpr std::string_view kLevelChanged = "level.changed";

// human, in the build's session: {chapters, index_sha256, kind, mode, name, source, source_sha256}.
inline constexpr std::string_view kSkillAdded = "skill.added";
// human: {active, name}.
inline constexpr std::string_view kSkillSwitched = "skill.switched";
// human: {name, source_sha256}.
inline constexpr std::string_view kSkillRemoved = "skill.removed";

// --- The local request API ---------------------------------------------------------------------

// human: {bytes, chars, local, model, ms}.
inline constexpr std::string_view kVoiceHeard = "voice.heard";
// agent: {bytes, chars, local, model, ms}.
inline constexpr std::string_view kVoiceSpoken = "voice.spoken";

// --- Model calls -------------------------------------------------------------------------------

// The events that stand for one call to a model: what spending limits and usage count.
inline constexpr std::array<std::string_view, 3> kModelCalls = {kModelResponse, kModelFailed,
                                                                kContextCompacted};

constexpr bool is_model_call(std::string_view kind) {
  for (std::string_view call : kModelCalls)
    if (kind == call)
      return true;
  return false;
}

}  // namespace brenvik::kind
