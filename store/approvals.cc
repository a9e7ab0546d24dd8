/*
 * Records approval requests for proposed tool calls and the signed decisions on them, keeping one
 * approvals row per request keyed by the request's hash next to its ledger event. request_approval
 * appends an approval-requested event, inserts a pending row and moves the call to pending.
 * decide_approval checks the approver device and signature, appends the decision and sets the
 * row's state; an approve also moves the call to approved. refuse_expired_call denies a call whose
 * latest request is pending and past its expiry. Lookups by call or by session start from the
 * session's request events in the ledger, recompute each request's hash and then fetch the row.
 */
#include "store/approvals.h"

#include <algorithm>
#include <functional>

#include "base/hex.h"
#include "base/id.h"
#include "base/json_reader.h"
#include "base/shown_value.h"
#include "ledger/event.h"
#include "ledger/event_kinds.h"
#include "store/append.h"
#include "store/devices.h"
#include "store/ledger_reads.h"
#include "store/tool_calls.h"

namespace brenvik {
namespace {

// The column order fixes the indices read_row uses, 0 to 6. find_row appends created_at as index
// 7.
constexpr std::string_view kApprovalColumns =
    "request_hash, call_id, session_id, request_json, display_json, state, expires_at";

struct ApprovalRow {
  std::string request_hash;
  std::string call_id;
  std::string session_id;
  std::string request_json;
  std::string display_json;
  std::string state;
  int64_t expires_at = 0;
  int64_t created_at = 0;  // read by find_row only
};

ApprovalRow read_row(const sql::Statement& stmt) {
  return ApprovalRow{stmt.column_text(0), stmt.column_text(1), stmt.column_text(2),
                     stmt.column_text(3), stmt.column_text(4), stmt.column_text(5),
                     stmt.column_int(6)};
}

// A row whose request_json or display_json does not parse makes the whole call fail rather than
// being skipped.
Result<Approval> decode(ApprovalRow row) {
  ApprovalRequest request = TRY(ApprovalRequest::from_json(row.request_json));
  JsonValue display = TRY(parse_json(row.display_json));
  return Approval{std::move(row.request_hash),
                  std::move(row.call_id),
                  std::move(row.session_id),
                  std::move(request),
                  std::move(display),
                  std::move(row.state),
                  row.expires_at};
}

// The rows a statement gives, all read before any is decoded.
Result<std::vector<Approval>> read_all(sql::Statement& stmt) {
  // One undecodable row fails the entire list, so callers get either every row or an error.
  std::vector<ApprovalRow> rows;
  while (TRY(stmt.step()))
    rows.push_back(read_row(stmt));
  std::vector<Approval> approvals;
  approvals.reserve(rows.size());
  for (auto& row : rows)
    approvals.push_back(TRY(decode(std::move(row))));
  return approvals;
}

Result<std::optional<ApprovalRow>> find_row(sql::Connection& conn, std::string_view request_hash) {
  auto stmt = TRY(conn.cached("SELECT " + std::string(kApprovalColumns) +
                              ", created_at FROM approvals WHERE request_hash = ?"));
  TRY(stmt.bind_text(1, request_hash));
  // A missing hash is an empty optional, not an error; callers choose the error kind.
  if (!TRY(stmt.step()))
    return std::optional<ApprovalRow>();
  ApprovalRow row = read_row(stmt);
  row.created_at = stmt.column_int(7);
  return std::optional<ApprovalRow>(std::move(row));
}

// Visits the session's requests recorded after seq `after`, newest first, until `visit` says
// stop: each is found through the ledger's (session, kind) index and its row by its hash, so that
// no other session's request is read. A row whose event no longer names it is passed over.
Result<void> each_session_request(sql::Connection& conn, std::string_view session, uint64_t after,
                                  const std::function<bool(ApprovalRow&)>& visit) {
  std::vector<std::string> hashes;
  {
    auto stmt =
        TRY(conn.cached("SELECT body FROM ledger WHERE session_id = ?1 AND kind = ?2 AND seq > ?3 "
                        "ORDER BY seq DESC"));
    TRY(stmt.bind_text(1, session));
    TRY(stmt.bind_text(2, kind::kApprovalRequested));
    TRY(stmt.bind_u64(3, after));
    while (TRY(stmt.step())) {
      // The kind and session are checked again on the decoded body, not only on the columns the
      // query filtered on.
      EventBody body = TRY(read_event_body(std::string_view(stmt.column_bytes(0))));
      if (body.kind != kind::kApprovalRequested || body.session != session)
        continue;
      // A request whose data does not parse is skipped rather than failing the whole walk.
      auto request = ApprovalRequest::from_value(body.data);
      if (request)
        hashes.push_back(hash_approval_request(*request));
    }
  }
  // The ledger statement's scope has ended here, so each find_row runs only after the ledger query
  // is finished.
  for (const std::string& hash : hashes) {
    std::optional<ApprovalRow> row = TRY(find_row(conn, hash));
    // Returning false from visit stops the walk. Since the hashes run newest first, stopping early
    // skips only older requests.
    if (row && row->session_id == session && !visit(*row))
      break;
  }
  return {};
}

// The rows decoded, oldest request first.
Result<std::vector<Approval>> oldest_first(std::vector<ApprovalRow> rows) {
  // The sort is stable, so rows with equal created_at keep the order they were collected in.
  std::stable_sort(rows.begin(), rows.end(), [](const ApprovalRow& a, const ApprovalRow& b) {
    return a.created_at < b.created_at;
  });
  std::vector<Approval> approvals;
  approvals.reserve(rows.size());
  for (ApprovalRow& row : rows)
    approvals.push_back(TRY(decode(std::move(row))));
  return approvals;
}

// The row of the call's newest request. Its requests follow its proposal in its session.
Result<std::optional<ApprovalRow>> latest_row_for_call(sql::Connection& conn,
                                                       std::string_view call_id) {
  std::string session;
  uint64_t proposed = 0;
  {
    auto stmt = TRY(conn.cached("SELECT session_id, intent_seq FROM tool_calls WHERE id = ?"));
    TRY(stmt.bind_text(1, call_id));
    if (!TRY(stmt.step()))
      return std::optional<ApprovalRow>();
    session = stmt.column_text(0);
    // Only requests after the call's intent_seq are searched. Since the walk is newest first, the
    // first row for this call is its latest request.
    proposed = TRY(stmt.column_u64(1));
  }
  std::optional<ApprovalRow> latest;
  // Rows of other calls in the session return true, so the walk goes on past them.
  TRY(each_session_request(conn, session, proposed, [&](ApprovalRow& row) {
    if (row.call_id != call_id)
      return true;
    latest = std::move(row);
    return false;
  }));
  return latest;
}

Result<std::optional<Approval>> latest_for_call(sql::Connection& conn, std::string_view call_id) {
  std::optional<ApprovalRow> row = TRY(latest_row_for_call(conn, call_id));
  if (!row)
    return std::optional<Approval>();
  return std::optional<Approval>(TRY(decode(std::move(*row))));
}

}  // namespace

JsonValue Approval::to_value() const {
  return JsonValue{{"request_hash", request_hash}, {"call_id", call_id},
                   {"session_id", session_id},     {"request", request.to_value()},
                   {"display", display},           {"state", state},
                   {"expires_at", expires_at}};
}

Result<Approval> request_approval(StoreTransaction& tx, std::string_view call_id,
                                  int64_t time_to_live_ms, const JsonValue& display) {
  ToolCall call = TRY(get_tool_call(tx, call_id));
  if (call.state != kCallProposed)
    return tl::unexpected(
        state_error("call " + std::string(call_id) + " is " + call.state + ", expected proposed"));
  // The request records the ledger head's seq and hash. A ledger with no rows has no head, so the
  // request fails with no_rows.
  std::optional<LedgerHead> head = TRY(ledger_head(tx));
  if (!head)
    return tl::unexpected(sql::no_rows());
  ApprovalRequest request;
  request.call_id = std::move(call.id);
  request.session = std::move(call.session_id);
  request.tool = std::move(call.tool);
  request.args_hash = std::move(call.args_hash);
  request.risk = std::move(call.risk);
  request.head_seq = head->seq;
  request.head_hash = std::move(head->hash);
  // One clock reading: the request's creation, the start of its time to live and its event.
  int64_t created_at = now_ms();
  // Overflow is refused rather than wrapped. For example, a time_to_live_ms of INT64_MAX added to
  // any positive clock reading fails here instead of yielding a negative expiry.
  if (__builtin_add_overflow(created_at, time_to_live_ms, &request.expires_at))
    return tl::unexpected(state_error("approval time out of range"));
  // The nonce is set before hashing, so it is part of both the hashed request and the recorded
  // event.
  request.nonce = new_id("n");
  std::string request_hash = hash_approval_request(request);
  // The event is written before the row. If the row's insert fails, the transaction fails and the
  // event goes with it.
  TRY(append_in_transaction_at(tx, created_at, request.session, kind::kApprovalRequested,
                               kActorSystem, request.to_value()));
  auto insert = TRY(tx.conn().prepare(
      "INSERT INTO approvals(request_hash, call_id, session_id, request_json, display_json, "
      "state, expires_at, created_at) VALUES (?,?,?,?,?,?,?,?)"));
  TRY(insert.bind_text(1, request_hash));
  TRY(insert.bind_text(2, call_id));
  TRY(insert.bind_text(3, request.session));
  TRY(insert.bind_text(4, request.to_json()));
  TRY(insert.bind_text(5, to_json_text(display)));
  TRY(insert.bind_text(6, "pending"));
  TRY(insert.bind_int(7, request.expires_at));
  TRY(insert.bind_int(8, created_at));
  TRY(insert.run());
  // No state condition is needed, because the call was read as proposed earlier in this same
  // transaction.
  auto move = TRY(tx.conn().prepare("UPDATE tool_calls SET state = 'pending' WHERE id = ?"));
  TRY(move.bind_text(1, call_id));
  TRY(move.run());
  std::string session = request.session;
  int64_t expires_at = request.expires_at;
  return Approval{request_hash,
                  std::string(call_id),
                  std::move(session),
                  std::move(request),
                  display,
                  "pending",
                  expires_at};
}

Result<Approval> decide_approval(StoreTransaction& tx, const SignedDecision& decision) {
  // Who may approve is judged inside the transaction that records the decision: a device
  // revoked a moment before must not get a decision into the ledger, which would then fail
  // verification for good.
  auto key = TRY(approver_public_key(tx, decision.approver_key));
  // Who may approve is decided before anything else: device, then signature, then the request row
  // and its state.
  if (!key)
    return tl::unexpected(state_error("approver is not a paired device"));
  if (!verify_decision(decision, *key))
    return tl::unexpected(state_error("approval signature is not valid"));
  auto row = TRY(find_row(tx.conn(), decision.request_hash));
  if (!row)
    return tl::unexpected(not_found_error("approval request"));
  Approval approval = TRY(decode(std::move(*row)));
  // A request that refuse_expired_call has settled reads as expired, not as "already expired".
  if (approval.state == kApprovalExpired)
    return tl::unexpected(state_error("approval request expired"));
  if (approval.state != "pending")
    return tl::unexpected(state_error("approval already " + approval.state));
  // The same reading judges the expiry and stamps the event, so no decision is ever recorded
  // with a time after its request's expiry.
  int64_t now = now_ms();
  // The comparison is strict, so a decision at exactly expires_at is accepted. This matches
  // approvals_to_decide's expires_at >= now and refuse_expired_call's refusal when now <=
  // expires_at.
  if (now > approval.expires_at)
    return tl::unexpected(state_error("approval request expired"));
  TRY(append_in_transaction_at(tx, now, approval.session_id, kind::kApprovalDecided, kActorHuman,
                               decision.to_value()));
  std::string word(decision_name(decision.decision));
  auto update = TRY(tx.conn().prepare("UPDATE approvals SET state = ? WHERE request_hash = ?"));
  TRY(update.bind_text(1, word));
  TRY(update.bind_text(2, approval.request_hash));
  TRY(update.run());
  // Only an approval moves the call, and only from pending. Any other decision changes just the
  // approval row.
  if (decision.decision == Decision::Approve) {
    auto move = TRY(tx.conn().prepare(
        "UPDATE tool_calls SET state = 'approved' WHERE id = ? AND state = 'pending'"));
    TRY(move.bind_text(1, approval.call_id));
    TRY(move.run());
  }
  approval.state = std::move(word);
  return approval;
}

Result<void> refuse_expired_call(StoreTransaction& tx, std::string_view call_id, int64_t now) {
  std::optional<ApprovalRow> request = TRY(latest_row_for_call(tx.conn(), call_id));
  // The caller's now decides expiry. With expires_at 5000, a now of 5000 is refused as not expired
  // and 5001 proceeds. A latest request that is already decided is refused too.
  if (!request || request->state != "pending" || now <= request->expires_at)
    return tl::unexpected(
        state_error("approval request of call " + std::string(call_id) + " has not expired"));
  // The call moves from pending to denied with a tool-denied event before the request row is
  // marked expired. If the transition fails, the row is left pending.
  TRY(transition_tool_call(tx, call_id, {std::string(kCallPending)}, kCallDenied, kind::kToolDenied,
                           kActorSystem, {{"reason", kRequestExpiredReason}}));
  auto settle = TRY(tx.conn().prepare("UPDATE approvals SET state = ? WHERE request_hash = ?"));
  TRY(settle.bind_text(1, kApprovalExpired));
  TRY(settle.bind_text(2, request->request_hash));
  TRY(settle.run());
  return {};
}

Result<Approval> request_approval(Store& store, std::string_view call_id, int64_t time_to_live_ms,
                                  const JsonValue& display) {
  return store.write([&](StoreTransaction& tx) {
    return request_approval(tx, call_id, time_to_live_ms, display);
  });
}

Result<Approval> decide_approval(Store& store, const SignedDecision& decision) {
  return store.write([&](StoreTransaction& tx) { return decide_approval(tx, decision); });
}

Result<void> refuse_expired_call(Store& store, std::string_view call_id, int64_t now) {
  return store.write([&](StoreTransaction& tx) { return refuse_expired_call(tx, call_id, now); });
}

Result<Approval> get_approval(Store& store, std::string_view request_hash) {
  return store.read([&](sql::Connection& conn) -> Result<Approval> {
    auto row = TRY(find_row(conn, request_hash));
    if (!row)
      return tl::unexpected(not_found_error("approval " + shown_value(request_hash)));
    return decode(std::move(*row));
  });
}

Result<std::optional<Approval>> latest_approval_for_call(StoreTransaction& tx,
                                                         std::string_view call_id) {
  return latest_for_call(tx.conn(), call_id);
}

Result<std::optional<Approval>> latest_approval_for_call(Store& store, std::string_view call_id) {
  return store.read([&](sql::Connection& conn) -> Result<std::optional<Approval>> {
    return latest_for_call(conn, call_id);
  });
}

// This lists every session's pending rows, including ones past their expiry that have not been
// settled yet.
Result<std::vector<Approval>> pending_approvals(Store& store) {
  return store.read([&](sql::Connection& conn) -> Result<std::vector<Approval>> {
    auto stmt = TRY(conn.prepare("SELECT " + std::string(kApprovalColumns) +
                                 " FROM approvals WHERE state = 'pending' ORDER BY created_at"));
    return read_all(stmt);
  });
}

// Unlike pending_approvals, rows whose expiry is before now are left out.
Result<std::vector<Approval>> approvals_to_decide(Store& store, int64_t now) {
  return store.read([&](sql::Connection& conn) -> Result<std::vector<Approval>> {
    auto stmt = TRY(conn.prepare(
        "SELECT " + std::string(kApprovalColumns) +
        " FROM approvals WHERE state = 'pending' AND expires_at >= ? ORDER BY created_at"));
    TRY(stmt.bind_int(1, now));
    return read_all(stmt);
  });
}

Result<std::vector<Approval>> pending_approvals(Store& store, std::string_view session) {
  return store.read([&](sql::Connection& conn) -> Result<std::vector<Approval>> {
    std::vector<ApprovalRow> rows;
    // Starting after seq 0 covers the whole session. The visitor always returns true, so every
    // request is visited and the pending ones are kept.
    TRY(each_session_request(conn, session, 0, [&](ApprovalRow& row) {
      if (row.state == "pending")
        rows.push_back(std::move(row));
      return true;
    }));
    return oldest_first(std::move(rows));
  });
}

namespace {

// The one rule of "approved by the person and not started": the call is still "approved" (the
// caller has seen so) and its latest request was approved (a policy's allowance has no request).
// That request's row when it holds.
Result<std::optional<ApprovalRow>> approved_request(sql::Connection& conn,
                                                    std::string_view call_id) {
  std::optional<ApprovalRow> request = TRY(latest_row_for_call(conn, call_id));
  if (!request || request->state != "approve")
    return std::optional<ApprovalRow>();
  return request;
}

}  // namespace

Result<bool> approved_and_not_started(StoreTransaction& tx, std::string_view session,
                                      std::string_view call_id) {
  // A missing call, a call in another session or a call in another state gives false, not an
  // error.
  std::optional<ToolCall> call = TRY(find_tool_call(tx, call_id));
  if (!call || call->session_id != session || call->state != kCallApproved)
    return false;
  return TRY(approved_request(tx.conn(), call_id)).has_value();
}

Result<std::vector<Approval>> approved_calls_not_started(Store& store,
                                                         std::optional<std::string_view> session) {
  return store.read([&](sql::Connection& conn) -> Result<std::vector<Approval>> {
    std::vector<std::string> calls;
    {
      // One session's calls through its index; otherwise every approved call.
      auto stmt =
          TRY(session ? conn.cached("SELECT id FROM tool_calls WHERE session_id = ? AND state = ?")
                      : conn.cached("SELECT id FROM tool_calls WHERE state = ?"));
      // With a session filter the state is the second parameter; without one it is the first.
      if (session)
        TRY(stmt.bind_text(1, *session));
      TRY(stmt.bind_text(session ? 2 : 1, kCallApproved));
      while (TRY(stmt.step()))
        calls.push_back(stmt.column_text(0));
    }
    std::vector<ApprovalRow> rows;
    // A call in the approved state whose latest request is not an approve, such as one a policy
    // allowed, is left out.
    for (const std::string& call : calls)
      if (std::optional<ApprovalRow> row = TRY(approved_request(conn, call)))
        rows.push_back(std::move(*row));
    return oldest_first(std::move(rows));
  });
}

}  // namespace brenvik
