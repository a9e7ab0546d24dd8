/*
 * Tests for recording approvals on a fresh StateTest database. A request is anchored to the ledger
 * head and pends its call, and a signed decision from the store's key or a paired device moves the
 * call on. Refused decisions leave the ledger head unchanged, and an expired request is settled by
 * refusing its call. Every call is made with the asked helper, which proposes and then requests,
 * so the call is pending before any decision. Some tests edit rows with raw SQL to reach states
 * the API calls cannot produce.
 */
#include "store/approvals.h"

#include <gtest/gtest.h>

#include "base/hex.h"
#include "store/append.h"
#include "store/devices.h"
#include "store/tests/state_fixture.h"
#include "store/tool_calls.h"

namespace brenvik::testing {
namespace {

// Each test gets its own session, created in SetUp before any call is proposed.
class ApprovalsTest : public StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    m_session = add_session();
  }
  // A proposed call with its approval request.
  Approval asked(const std::string& call_id, int64_t ttl = kApprovalTimeToLiveMs) {
    auto proposed =
        propose_tool_call(store(), m_session, call_id, "write_file", "{}", "write_reversible");
    if (!proposed)
      fatal(proposed.error().message());
    // The display value is stored beside the request, outside the hashed bytes. Failures end the
    // test, because callers need the request hash.
    auto approval = request_approval(store(), call_id, ttl, JsonValue{{"title", "Write a"}});
    if (!approval)
      fatal(approval.error().message());
    return *approval;
  }
  // The session id from SetUp that asked uses for every call.
  std::string m_session;
};

// "Approved by the person and not started" reads the same for one call as for the list: the
// call is still approved and its latest request was approved.
TEST_F(ApprovalsTest, ApprovedAndNotStartedIsOneRule) {
  // Decides with the store's own key, which needs no pairing.
  auto decide = [&](const Approval& approval, Decision decision) {
    auto decided = decide_approval(
        store(), sign_decision(store().signing_key(), approval.request_hash, decision));
    if (!decided)
      fatal(decided.error().message());
  };
  // Moves a call with a system actor and empty data; the move fails unless the call is in the
  // given state.
  auto move = [&](const std::string& call, const std::string& from, const std::string& to,
                  const std::string& kind) {
    auto moved = transition_tool_call(store(), call, {from}, to, kind, "system", {});
    if (!moved)
      fatal(moved.error().message());
  };
  Approval approved = asked("approved");
  decide(approved, Decision::Approve);
  decide(asked("refused"), Decision::Deny);
  asked("pending");
  // "allowed" never gets a request: the policy moves it from proposed to approved, so it is
  // approved but not by a person.
  ASSERT_TRUE(propose_tool_call(store(), m_session, "allowed", "write_file", "{}", "write"));
  move("allowed", "proposed", "approved", "policy.decided");
  // "started" was approved by a person and is now executing, so it no longer counts as not
  // started.
  decide(asked("started"), Decision::Approve);
  move("started", "approved", "executing", "tool.started");
  // A later request of the same call, as an older store may hold (recorded as every request is,
  // with its event), refused: the latest counts.
  Approval again = asked("asked_again");
  decide(again, Decision::Approve);
  ApprovalRequest later = again.request;
  // A different nonce gives the later request a different hash, so it gets its own row.
  later.nonce = "n_later";
  ASSERT_TRUE(append_event(store(), m_session, "approval.requested", "system", later.to_value()));
  // The copied row is stored as denied with created_at one greater than the first, so it is the
  // latest request and the earlier approval no longer counts.
  exec(
      "INSERT INTO approvals(request_hash, call_id, session_id, request_json, display_json, "
      "state, expires_at, created_at) SELECT '" +
      hash_approval_request(later) + "', call_id, session_id, '" + later.to_json() +
      "', display_json, 'deny', expires_at, created_at + 1 FROM approvals WHERE call_id = "
      "'asked_again'");
  // A call in a second session is approved by a person. The session-filtered list leaves it out,
  // and the unfiltered list includes it.
  std::string other = add_session();
  ASSERT_TRUE(propose_tool_call(store(), other, "elsewhere", "write_file", "{}", "write"));
  decide(request_approval(store(), "elsewhere", kApprovalTimeToLiveMs, JsonValue::object()).value(),
         Decision::Approve);

  auto listed = approved_calls_not_started(store(), m_session);
  ASSERT_TRUE(listed) << listed.error().message();
  // Of the seven calls, only "approved" is approved by a person, unstarted and approved in its
  // latest request.
  EXPECT_EQ(*listed, (std::vector<Approval>{get_approval(store(), approved.request_hash).value()}));
  EXPECT_EQ(approved_calls_not_started(store()).value().size(), 2u);  // "elsewhere" too
  for (const char* call :
       {"approved", "refused", "pending", "allowed", "started", "asked_again", "elsewhere"}) {
    // The per-call check, run in a read snapshot, must agree with the list for every call.
    auto one = store().snapshot(
        [&](StoreTransaction& tx) { return approved_and_not_started(tx, m_session, call); });
    ASSERT_TRUE(one) << one.error().message();
    EXPECT_EQ(*one, std::string(call) == "approved") << call;
  }
}

TEST_F(ApprovalsTest, RequestAnchorsToTheHeadAndPendsTheCall) {
  ASSERT_TRUE(
      propose_tool_call(store(), m_session, "c1", "write_file", "{\"a\":1}", "write_reversible"));
  // The head seq and head event are captured before the request, because the request commits to
  // both.
  uint64_t head = head_seq();
  EventBody head_event = last_event();
  auto approval = request_approval(store(), "c1", 900'000, JsonValue{{"title", "Write a"}});
  ASSERT_TRUE(approval) << approval.error().message();
  const ApprovalRequest& r = approval->request;
  EXPECT_EQ(r.call_id, "c1");
  EXPECT_EQ(r.session, m_session);
  EXPECT_EQ(r.tool, "write_file");
  EXPECT_EQ(r.risk, "write_reversible");
  EXPECT_EQ(r.args_hash, get_tool_call(store(), "c1")->args_hash);
  EXPECT_EQ(r.nonce.rfind("n_", 0), 0u);
  EXPECT_EQ(r.head_seq, head);
  EventBody event = last_event();
  // The new event's prev is the hash of the ledger tag and the old head's body. The request's
  // head_hash equals it, so the request binds to that exact chain state.
  EXPECT_EQ(event.prev, to_hex(hash_parts({kLedgerTag, write_event_body(head_event)})));
  EXPECT_EQ(r.head_hash, event.prev);
  // The ttl of 900000 ms is added to the request event's own timestamp.
  EXPECT_EQ(r.expires_at, event.ts + 900'000);
  EXPECT_EQ(approval->expires_at, r.expires_at);
  EXPECT_EQ(approval->request_hash, hash_approval_request(r));
  EXPECT_EQ(approval->state, "pending");
  EXPECT_EQ(approval->session_id, m_session);
  EXPECT_EQ(event.kind, "approval.requested");
  EXPECT_EQ(event.actor.t, "system");
  EXPECT_EQ(event.session, m_session);
  EXPECT_EQ(data_text(event), to_json_text(r.to_value()));
  // The request's JSON starts with args_hash, which shows a fixed field order; the hash depends on
  // these bytes.
  EXPECT_EQ(data_text(event).substr(0, 14), "{\"args_hash\":\"");
  EXPECT_EQ(get_tool_call(store(), "c1")->state, "pending");
  // The row keeps the request in declaration order, the bytes its hash covers.
  auto stored = store().read([&](sql::Connection& c) -> Result<std::string> {
    // Both columns are concatenated so that one row read checks the stored request and the display
    // value together.
    auto s = TRY(c.prepare("SELECT request_json || display_json FROM approvals"));
    TRY(s.step_row());
    return s.column_text(0);
  });
  EXPECT_EQ(*stored, r.to_json() + "{\"title\":\"Write a\"}");
  // Lookup by hash, latest for the call and the pending list all return the same approval.
  EXPECT_EQ(*get_approval(store(), approval->request_hash), *approval);
  EXPECT_EQ(*latest_approval_for_call(store(), "c1"), *approval);
  EXPECT_EQ(*pending_approvals(store()), std::vector<Approval>{*approval});
  EXPECT_EQ(approval->to_value()["request"], r.to_value());
}

TEST_F(ApprovalsTest, DecisionsByThisComputerAndByAPairedPhone) {
  Approval first = asked("c1");
  auto approved = decide_approval(
      store(), sign_decision(store().signing_key(), first.request_hash, Decision::Approve));
  ASSERT_TRUE(approved) << approved.error().message();
  // The approval's state takes the decision's word, here "approve".
  EXPECT_EQ(approved->state, "approve");
  EXPECT_EQ(get_tool_call(store(), "c1")->state, "approved");
  EventBody event = last_event();
  EXPECT_EQ(event.kind, "approval.decided");
  EXPECT_EQ(event.actor.t, "human");
  EXPECT_EQ(event.session, m_session);
  // Re-signing expects equal data, so sign_decision must give the same value for the same key,
  // hash and decision.
  SignedDecision d = sign_decision(store().signing_key(), first.request_hash, Decision::Approve);
  EXPECT_EQ(data_text(event), to_json_text(d.to_value()));
  EXPECT_LE(event.ts, first.expires_at);

  SigningKey phone = key_from_byte('2');
  ASSERT_TRUE(pair_device(store(), "Pixel", to_hex(phone.public_key()), "n1"));
  Approval second = asked("c2");
  auto denied = decide_approval(store(), sign_decision(phone, second.request_hash, Decision::Deny));
  ASSERT_TRUE(denied) << denied.error().message();
  EXPECT_EQ(denied->state, "deny");
  // Both requests are decided, so nothing is pending even though c2's call still is.
  EXPECT_EQ(get_tool_call(store(), "c2")->state, "pending") << "a denial leaves the call";
  EXPECT_TRUE(pending_approvals(store())->empty());
  EXPECT_EQ(get_approval(store(), second.request_hash)->state, "deny");

  // Approving when someone else already moved the call on: recorded, call left alone.
  Approval third = asked("c3");
  // The call is denied before the decision arrives. The approval is still recorded as "approve",
  // but the call is left in denied.
  ASSERT_TRUE(transition_tool_call(store(), "c3", {"pending"}, kCallDenied, "tool.denied", "system",
                                   JsonValue{{"reason", "expired"}}));
  ASSERT_TRUE(
      decide_approval(store(), sign_decision(phone, third.request_hash, Decision::Approve)));
  EXPECT_EQ(get_tool_call(store(), "c3")->state, "denied");
  EXPECT_EQ(get_approval(store(), third.request_hash)->state, "approve");
}

TEST_F(ApprovalsTest, RefusedDecisionsWriteNothing) {
  SigningKey phone = key_from_byte('2');
  SigningKey stranger = key_from_byte('3');
  ASSERT_TRUE(pair_device(store(), "Pixel", to_hex(phone.public_key()), "n1"));
  Approval open = asked("c1");
  Approval decided = asked("c2");
  // A ttl of -1 makes this request already expired when it is decided.
  Approval expired = asked("c3", -1);
  ASSERT_TRUE(decide_approval(store(), sign_decision(phone, decided.request_hash, Decision::Deny)));
  // The signature covers Deny, but the word is changed to Approve afterwards, so the signature
  // check fails.
  SignedDecision tampered = sign_decision(phone, open.request_hash, Decision::Deny);
  tampered.decision = Decision::Approve;
  // The signature is valid for the decided request but is pointed at the open one.
  SignedDecision other_request = sign_decision(phone, decided.request_hash, Decision::Approve);
  other_request.request_hash = open.request_hash;

  struct Case {
    const char* name;
    SignedDecision decision;
    std::string error;
  };
  // A stranger with an unknown hash is refused as unpaired, which shows the approver is checked
  // before the request is looked up.
  const std::vector<Case> cases = {
      {"stranger, no such request",
       sign_decision(stranger, std::string(64, 'f'), Decision::Approve),
       "invalid state: approver is not a paired device"},
      {"stranger", sign_decision(stranger, open.request_hash, Decision::Approve),
       "invalid state: approver is not a paired device"},
      {"changed word", tampered, "invalid state: approval signature is not valid"},
      {"signed for another request", other_request,
       "invalid state: approval signature is not valid"},
      {"no such request", sign_decision(phone, std::string(64, 'f'), Decision::Approve),
       "not found: approval request"},
      {"decided twice", sign_decision(phone, decided.request_hash, Decision::Approve),
       "invalid state: approval already deny"},
      {"expired", sign_decision(phone, expired.request_hash, Decision::Approve),
       "invalid state: approval request expired"},
      {"expired again", sign_decision(phone, expired.request_hash, Decision::Approve),
       "invalid state: approval request expired"},
  };
  for (const auto& c : cases) {
    uint64_t head = head_seq();
    auto result = decide_approval(store(), c.decision);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message(), c.error) << c.name;
    // No refusal may append to the ledger.
    EXPECT_EQ(head_seq(), head) << c.name;
  }
  // A refused late decision neither marks the request expired nor denies its call; it stays
  // pending and listed.
  EXPECT_EQ(get_approval(store(), expired.request_hash)->state, "pending");
  EXPECT_EQ(get_tool_call(store(), "c3")->state, "pending");
  EXPECT_EQ(pending_approvals(store())->size(), 2u) << "the expired request stays listed";

  // A decided request that has also expired reports the decision first.
  Approval short_lived = asked("c4", 0);
  exec("UPDATE approvals SET state = 'approve' WHERE call_id = 'c4'");
  auto late =
      decide_approval(store(), sign_decision(phone, short_lived.request_hash, Decision::Approve));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "invalid state: approval already approve");
}

TEST_F(ApprovalsTest, RevokedPhoneIsRefusedInsideTheRecordingTransaction) {
  SigningKey phone = key_from_byte('2');
  ASSERT_TRUE(pair_device(store(), "Pixel", to_hex(phone.public_key()), "n1"));
  Approval approval = asked("c1");
  SignedDecision decision = sign_decision(phone, approval.request_hash, Decision::Approve);
  // The phone is revoked by another process between the decision's arrival and its recording.
  auto other = open_store(m_path, key_from_byte('1'));
  ASSERT_TRUE(other);
  ASSERT_TRUE(revoke_device(*other, phone.key_id()));
  uint64_t head = head_seq();
  auto result = decide_approval(store(), decision);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "invalid state: approver is not a paired device");
  EXPECT_EQ(head_seq(), head);
}

TEST_F(ApprovalsTest, RequestNeedsAProposedCall) {
  asked("c1");
  uint64_t head = head_seq();
  // c1 is already pending, so a second request for it is refused.
  auto second = request_approval(store(), "c1", 1000, JsonValue::object());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "invalid state: call c1 is pending, expected proposed");
  auto missing = request_approval(store(), "nope", 1000, JsonValue::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "not found: tool call nope");
  ASSERT_TRUE(propose_tool_call(store(), m_session, "c2", "t", "{}", "read"));
  head = head_seq();
  // expires_at would overflow int64 when the maximum ttl is added. The request is refused before
  // anything is written, so no approval exists and the call stays proposed.
  auto overflow =
      request_approval(store(), "c2", std::numeric_limits<int64_t>::max(), JsonValue::object());
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().message(), "invalid state: approval time out of range");
  EXPECT_EQ(head_seq(), head);
  EXPECT_EQ(get_tool_call(store(), "c2")->state, "proposed");
  EXPECT_EQ(*latest_approval_for_call(store(), "c2"), std::nullopt);
  // An unknown hash is reported as not found.
  auto none = get_approval(store(), "abc");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "not found: approval abc");
}

// A request past its expiry is offered to nobody: only those a decision can still change are
// listed, and refusing its call settles it, so that nothing lists it again and a late decision
// reads as the expiry it is.
TEST_F(ApprovalsTest, ARequestPastItsExpiryIsSettledByItsCallsRefusal) {
  Approval live = asked("live");
  Approval gone = asked("gone", 0);
  auto decide = [&](const Approval& approval) {
    return decide_approval(
        store(), sign_decision(store().signing_key(), approval.request_hash, Decision::Approve));
  };
  // One millisecond past the expiry of the ttl-0 request.
  const int64_t later = gone.expires_at + 1;
  // At exactly expires_at the request is still offered; one millisecond later only "live" is.
  // pending_approvals ignores expiry and lists both.
  EXPECT_EQ(approvals_to_decide(store(), gone.expires_at).value(),
            (std::vector<Approval>{live, gone}));
  EXPECT_EQ(approvals_to_decide(store(), later).value(), (std::vector<Approval>{live}));
  EXPECT_EQ(pending_approvals(store()).value().size(), 2u);

  uint64_t head = head_seq();
  // Refusing is rejected until the request has expired, including "gone" at its expiry instant.
  for (const char* call : {"live", "gone"}) {
    auto early = refuse_expired_call(store(), call, gone.expires_at);
    ASSERT_FALSE(early) << call;
    EXPECT_EQ(early.error().message(),
              "invalid state: approval request of call " + std::string(call) + " has not expired");
  }
  EXPECT_EQ(head_seq(), head);

  // Refusal denies the call with a tool.denied event and marks the approval "expired", which
  // removes it from the pending list.
  ASSERT_TRUE(refuse_expired_call(store(), "gone", later));
  EventBody refused = last_event();
  EXPECT_EQ(refused.kind, "tool.denied");
  EXPECT_EQ(data_text(refused), R"({"call_id":"gone","reason":"the approval request expired"})");
  EXPECT_EQ(get_tool_call(store(), "gone")->state, "denied");
  EXPECT_EQ(get_approval(store(), gone.request_hash)->state, "expired");
  EXPECT_EQ(pending_approvals(store()).value(), (std::vector<Approval>{live}));

  head = head_seq();
  // A decision on the settled request reports expiry. A second refusal also fails, and neither
  // writes to the ledger.
  auto late = decide(gone);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "invalid state: approval request expired");
  auto again = refuse_expired_call(store(), "gone", later);
  ASSERT_FALSE(again);
  EXPECT_EQ(head_seq(), head);
  // The unexpired request can still be approved after the other one is settled.
  EXPECT_TRUE(decide(live));
}

TEST_F(ApprovalsTest, UnreadableStoredRequestIsAJsonError) {
  Approval approval = asked("c1");
  // Corrupt display JSON makes a single read fail as invalid input, and the whole pending list
  // fails rather than skipping the row.
  exec("UPDATE approvals SET display_json = '{'");
  auto read = get_approval(store(), approval.request_hash);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), ErrorKind::InvalidInput);
  EXPECT_FALSE(pending_approvals(store()));
}

}  // namespace
}  // namespace brenvik::testing
