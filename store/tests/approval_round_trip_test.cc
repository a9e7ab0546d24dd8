// A whole approval round trip on a real database: a call proposed, judged by the policy, asked,
// decided by a paired phone and by this computer, run and finished; the chain then verifies and
// names each approval with its approver. After the phone is revoked its decisions are refused
// and the chain still verifies.
#include <gtest/gtest.h>

#include "base/hex.h"
#include "base/id.h"
#include "store/append.h"
#include "store/approvals.h"
#include "store/devices.h"
#include "store/grants.h"
#include "store/ledger_reads.h"
#include "store/sessions.h"
#include "store/tests/state_fixture.h"
#include "store/tool_calls.h"

namespace brenvik::testing {
namespace {

// Fixture whose helpers drive one call through the same steps the agent takes, so each test only
// adds the decision and what follows it.
class ApprovalRoundTrip : public StateTest {
 protected:
  // Proposes a write, records the policy's ask and requests the approval, as the agent does.
  Approval ask(const std::string& session, const std::string& call_id) {
    // The proposal's tool, path and risk match the policy action built below. An EXPECT failure
    // here lets the test continue, and request_approval then reports why it cannot proceed.
    auto args = propose_tool_call(store(), session, call_id, "write_file",
                                  R"({"path":"/w/notes.md","text":"hi"})", "write_reversible");
    EXPECT_TRUE(args) << args.error().message();
    auto grants = list_grants(store());
    EXPECT_TRUE(grants);
    PolicyAction action{"write_file", PathTarget{"/w/notes.md"}, false, true,
                        Risk::WriteReversible};
    // In Ask mode the test expects an Ask with the reason "ask mode", so the grants listed above
    // do not turn this into an Allow.
    PolicyDecision decision = decide_policy(Mode::Ask, *grants, action, now_ms());
    EXPECT_EQ(decision, PolicyDecision(Ask{"ask mode"}));
    // The verdict and its reason are appended before the request, so in the ledger the
    // policy.decided event precedes the approval.requested event for the same call.
    EXPECT_TRUE(append_event(store(), session, "policy.decided", "system",
                             JsonValue{{"call_id", call_id},
                                       {"decision", "ask"},
                                       {"reason", std::get<Ask>(decision).reason}}));
    // The request needs the call still proposed and moves it to pending. A failure ends the test,
    // because every caller needs the returned request hash.
    auto approval = request_approval(store(), call_id, kApprovalTimeToLiveMs,
                                     JsonValue{{"tool", "write_file"}, {"path", "/w/notes.md"}});
    if (!approval)
      fatal(approval.error().message());
    return *approval;
  }
  // Starts an approved call and records its result.
  void run(const std::string& call_id) {
    // The call may only leave "approved" for executing; any other state makes the assertion fail.
    ASSERT_TRUE(transition_tool_call(store(), call_id, {"approved"}, kCallExecuting, "tool.started",
                                     "agent", JsonValue::object()));
    ASSERT_TRUE(finish_tool_call(store(), call_id, true, "wrote 2 bytes",
                                 UndoRecord{"/w/notes.md", "absent"}, JsonValue()));
  }
};

TEST_F(ApprovalRoundTrip, PhoneAndComputerDecisionsVerify) {
  // Three decisions by two approvers, one of them a denial, are followed by a revocation. The
  // expected approval list is built from the ledger sequence numbers captured right after each
  // decision.
  auto session = start_session(store(), "Notes", "/w", "ask", "mock", "m");
  ASSERT_TRUE(session) << session.error().message();
  // The phone is paired by the hex form of its public key. Its signatures are then reported under
  // the name "Pixel".
  SigningKey phone = key_from_byte('2');
  ASSERT_TRUE(pair_device(store(), "Pixel", to_hex(phone.public_key()), "00ff"));

  // Decided on the phone.
  Approval by_phone = ask(session->id, "toolu_1");
  // The signature covers the request hash and the decision, and a paired key's approval moves the
  // call from pending to approved.
  auto decided =
      decide_approval(store(), sign_decision(phone, by_phone.request_hash, Decision::Approve));
  ASSERT_TRUE(decided) << decided.error().message();
  // The head right after a decision is the seq of its approval.decided event, which is the seq
  // that verify_ledger reports for the approval.
  uint64_t phone_seq = head_seq();
  EXPECT_EQ(get_tool_call(store(), "toolu_1")->state, "approved");
  run("toolu_1");

  // Decided on this computer.
  Approval by_desktop = ask(session->id, "toolu_2");
  // The store's own signing key decides without pairing and is reported as "this device".
  decided = decide_approval(
      store(), sign_decision(store().signing_key(), by_desktop.request_hash, Decision::Approve));
  ASSERT_TRUE(decided) << decided.error().message();
  uint64_t desktop_seq = head_seq();
  run("toolu_2");

  // A denial is verified too; the agent then records the call's refusal.
  Approval denied = ask(session->id, "toolu_3");
  // A denial leaves the call pending, so the agent moves it to denied itself in the next step.
  ASSERT_TRUE(decide_approval(store(), sign_decision(phone, denied.request_hash, Decision::Deny)));
  uint64_t deny_seq = head_seq();
  ASSERT_TRUE(transition_tool_call(store(), "toolu_3", {"pending"}, kCallDenied, "tool.denied",
                                   "system", JsonValue{{"reason", "denied by the user"}}));

  auto report = verify_ledger(store());
  ASSERT_TRUE(report) << report.error().seq << ": " << report.error().reason;
  // The event count equals the head seq, so the walk covered every event from the first.
  EXPECT_EQ(report->events, head_seq());
  EXPECT_EQ(report->writer, store().key_id());
  // Approvals are listed in ledger order, each with its call, approver key id, device name, seq
  // and decision.
  EXPECT_EQ(report->approvals,
            (std::vector<VerifiedApproval>{
                {"toolu_1", phone.key_id(), "Pixel", phone_seq, Decision::Approve},
                {"toolu_2", store().key_id(), "this device", desktop_seq, Decision::Approve},
                {"toolu_3", phone.key_id(), "Pixel", deny_seq, Decision::Deny},
            }));

  // Revoked, the phone can no longer decide, and the chain still verifies.
  ASSERT_TRUE(revoke_device(store(), phone.key_id()));
  // Asking still works after revocation; only the phone's decision is refused.
  Approval after = ask(session->id, "toolu_4");
  uint64_t head = head_seq();
  auto refused =
      decide_approval(store(), sign_decision(phone, after.request_hash, Decision::Approve));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid state: approver is not a paired device");
  // The refusal writes nothing: the head is unchanged and the call stays pending.
  EXPECT_EQ(head_seq(), head);
  EXPECT_EQ(get_tool_call(store(), "toolu_4")->state, "pending");
  report = verify_ledger(store());
  ASSERT_TRUE(report) << report.error().seq << ": " << report.error().reason;
  // The phone's three earlier decisions still verify after its revocation.
  EXPECT_EQ(report->approvals.size(), 3u);
  // This computer still decides.
  ASSERT_TRUE(decide_approval(
      store(), sign_decision(store().signing_key(), after.request_hash, Decision::Approve)));
  report = verify_ledger(store());
  ASSERT_TRUE(report) << report.error().seq << ": " << report.error().reason;
  // The same request, still pending and unexpired, accepts this computer's decision, which makes a
  // fourth verified approval.
  EXPECT_EQ(report->approvals.size(), 4u);
}

// A grant with a budget of one use lets the first write run in autonomous mode without asking, and
// the second write finds no usable grant.
TEST_F(ApprovalRoundTrip, GrantedCallRunsWithoutAskingAndSpendsItsBudget) {
  auto session = start_session(store(), "Auto", "/w", "autonomous", "mock", "m");
  ASSERT_TRUE(session);
  // The grant is scoped to the path "/w", has no expiry and allows one use.
  auto grant = issue_grant(store(), Scope{Scope::Path{"/w", true}}, std::nullopt, 1);
  ASSERT_TRUE(grant);
  PolicyAction action{"write_file", PathTarget{"/w/a"}, false, true, Risk::WriteReversible};
  for (const char* call_id : {"c1", "c2"}) {
    ASSERT_TRUE(
        propose_tool_call(store(), session->id, call_id, "write_file", "{}", "write_reversible"));
    auto grants = list_grants(store());
    int64_t now = now_ms();
    // The decision reads the grants listed just before, so after c1 spends the budget the same
    // action is judged again without the grant.
    PolicyDecision decision = decide_policy(Mode::Autonomous, *grants, action, now);
    if (std::string(call_id) == "c1") {
      ASSERT_EQ(decision, PolicyDecision(Allow{grant->id}));
      // Spending returns true while budget remains. For c2 it returns false because c1 already
      // used the single use.
      EXPECT_EQ(*count_grant_use(store(), grant->id, now), true);
      // A call allowed by a grant goes straight from proposed to approved with a policy.decided
      // event that names the grant, and no approval request is made.
      ASSERT_TRUE(transition_tool_call(store(), call_id, {"proposed"}, kCallApproved,
                                       "policy.decided", "system",
                                       JsonValue{{"decision", "allow"}, {"grant_id", grant->id}}));
    } else {
      EXPECT_EQ(decision, make_no_grant_reason()) << "the budget is spent";
      EXPECT_EQ(*count_grant_use(store(), grant->id, now), false);
    }
  }
  auto report = verify_ledger(store());
  ASSERT_TRUE(report) << report.error().reason;
  // No approval was requested or decided, so the verified chain names none.
  EXPECT_TRUE(report->approvals.empty());
}

}  // namespace
}  // namespace brenvik::testing
