#pragma once

// Approval requests of tool calls and the signed decisions on them. A request turns a proposed
// call into a pending one; a decision, signed by this computer's key or a paired phone's, is
// checked and recorded and moves an approved call on. Each is one transaction: event, approval
// row and call row together.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"
#include "ledger/approval.h"
#include "store/store.h"
#include "store/store_error.h"

namespace brenvik {

// How long the agent lets a person decide: 15 minutes.
inline constexpr int64_t kApprovalTimeToLiveMs = 900'000;

// The state of a request whose expiry passed and whose call was refused for it: nothing offers it
// for a decision again.
inline constexpr std::string_view kApprovalExpired = "expired";
// Why a call whose request expired was not carried out.
inline constexpr std::string_view kRequestExpiredReason = "the approval request expired";

struct Approval {
  std::string request_hash;
  std::string call_id;
  std::string session_id;
  ApprovalRequest request;
  JsonValue display;  // what the person is shown, kept unchanged
  std::string state;  // "pending", "approve", "deny" or kApprovalExpired
  int64_t expires_at = 0;

  // {call_id, display, expires_at, request (object), request_hash, session_id, state}.
  JsonValue to_value() const;
  bool operator==(const Approval&) const = default;
};

// ---- Steps (see store/store.h) ----

// Makes the request of a "proposed" call (head = the ledger's last event, a fresh nonce, expiry
// = now + time to live), records kind::kApprovalRequested and moves the call to "pending".
// NotFound "tool call {id}"; InvalidState "call {id} is {state}, expected proposed"; InvalidState
// "approval time out of range" when the expiry overflows.
Result<Approval> request_approval(StoreTransaction& tx, std::string_view call_id,
                                  int64_t time_to_live_ms, const JsonValue& display);

// Records a decision. In one transaction, so that a device revoked a moment before is not
// accepted and the expiry is judged by the same clock reading as the event's time:
// InvalidState "approver is not a paired device"; InvalidState "approval signature is not valid";
// NotFound "approval request"; InvalidState "approval already {state}"; InvalidState "approval
// request expired" (a decision at exactly expires_at still counts, and one on a request settled as
// kApprovalExpired never does). "approve" also moves a still pending call to "approved"; "deny"
// leaves the call to the agent.
Result<Approval> decide_approval(StoreTransaction& tx, const SignedDecision& decision);

// Refuses a pending call whose latest request expired before `now`: kind::kToolDenied with
// kRequestExpiredReason, and the request becomes kApprovalExpired. InvalidState "approval request
// of call {id} has not expired" while it may still be decided; the call's own errors otherwise.
Result<void> refuse_expired_call(StoreTransaction& tx, std::string_view call_id, int64_t now);

// The call's newest request, or nothing when it never asked; read in the caller's transaction.
// Found among the requests its session recorded after the call was proposed (the ledger's
// session index), so that no other session's request is read.
Result<std::optional<Approval>> latest_approval_for_call(StoreTransaction& tx,
                                                         std::string_view call_id);

// Whether the session's call is one the person approved that has not started: the call is still
// "approved" and its latest request was approved. The same rule as approved_calls_not_started;
// read in the caller's transaction.
Result<bool> approved_and_not_started(StoreTransaction& tx, std::string_view session,
                                      std::string_view call_id);

// ---- The same, each in a transaction of its own ----

Result<Approval> request_approval(Store& store, std::string_view call_id, int64_t time_to_live_ms,
                                  const JsonValue& display);
Result<Approval> decide_approval(Store& store, const SignedDecision& decision);
Result<void> refuse_expired_call(Store& store, std::string_view call_id, int64_t now);

// ---- Reads ----

// NotFound "approval {hash}" when there is none.
Result<Approval> get_approval(Store& store, std::string_view request_hash);

// The call's newest request, or nothing when it never asked.
Result<std::optional<Approval>> latest_approval_for_call(Store& store, std::string_view call_id);

// Every request still "pending", oldest first; expired ones included.
Result<std::vector<Approval>> pending_approvals(Store& store);

// The requests a person can still decide at `now`: "pending" and not expired (a request at
// exactly its expiry still counts), oldest first.
Result<std::vector<Approval>> approvals_to_decide(Store& store, int64_t now);

// The same for one session, read through its own requests alone.
Result<std::vector<Approval>> pending_approvals(Store& store, std::string_view session);

// Every request the person approved whose call has not started (still "approved", and the
// request its latest), oldest first: the run that waited for it stopped, or could not begin, before
// it carried the call out. Expired ones included, since the decision came in time. Only the
// session's when one is given, read through its calls and requests alone.
Result<std::vector<Approval>> approved_calls_not_started(
    Store& store, std::optional<std::string_view> session = std::nullopt);

}  // namespace brenvik
