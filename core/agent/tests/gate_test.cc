/*
 * Tests handle_tool_call, the gate that settles an agent's tool call by running it, denying it or
 * leaving it pending for approval. The fixture builds an Agent over a test store with a scripted
 * approval waiter and a clock the tests can replace. It starts a session in a chosen mode and
 * reads back the session's new ledger events, so each test checks the exact sequence: proposal,
 * policy decision, approval request and decision, then start and finish, or a denial. Tests record
 * decisions, grant uses and file changes directly through the store to stage races with the run.
 * The vertical tests pass a parsed vertical, which adds tool lists, plan and level rules and
 * always-ask rules.
 */
#include "core/agent/gate.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/id.h"
#include "ledger/keys.h"
#include "store/append.h"
#include "store/approvals.h"
#include "store/grants.h"
#include "store/ledger_reads.h"
#include "store/sessions.h"
#include "store/tests/test_store.h"
#include "store/tool_calls.h"

namespace brenvik::agent {
namespace {

namespace fs = std::filesystem;

// Answers each wait with the test's function; counts the waits.
class ScriptedWaiter final : public ApprovalWaiter {
 public:
  // When unset, wait answers Ended, which the tests use to pause a run with its call left pending.
  std::function<ApprovalOutcome(const Approval&)> answer;
  int waits = 0;
  // The stop token is ignored. Every wait is counted, including those whose answer turns out not
  // to settle the call.
  ApprovalOutcome wait(const Approval& approval, std::stop_token) override {
    ++waits;
    return answer ? answer(approval) : ApprovalOutcome(Ended{});
  }
};

class GateTest : public testing::StoreTest {
 protected:
  // Each test starts in a fresh store with a new agent and an "ask" session whose workspace is the
  // "ws" folder under the canonical test directory.
  void SetUp() override {
    StoreTest::SetUp();
    ::setenv("BRENVIK_SANDBOX_LAUNCHER", BRENVIK_LAUNCHER, 1);
    // The canonical form has no symlinks, so paths the tests build from m_workspace can be
    // compared with the paths the gate writes into events and displays.
    m_root = fs::canonical(m_dir.path());
    m_workspace = m_root / "ws";
    fs::create_directories(m_workspace);
    m_waiter = std::make_shared<ScriptedWaiter>();
    // The agent's home lies under the root but outside the workspace. value() aborts the test if
    // the agent cannot be made.
    m_agent = Agent::make(store(), nullptr, m_waiter, m_root / "home").value();
    // m_clock is looked up on every read, so a test can swap the agent's time at any point, even
    // partway through a call, and clearing it goes back to real time.
    m_agent->clock = [this] { return m_clock ? m_clock() : now_ms(); };
    session("ask");
  }

  // Starting a new session also replaces the tool context, so later calls go to that session.
  // m_seen skips the events the session start wrote, so fresh() shows only what calls add.
  void session(std::string_view mode) {
    m_session = start_session(store(), "t", m_workspace.string(), mode, "mock", "m").value().id;
    // Each context gets its own cancel flag, set to false, so no call is cancelled.
    m_context = tools::ToolContext{m_session,
                                   m_workspace,
                                   m_root / "home",
                                   store(),
                                   std::make_shared<std::atomic<bool>>(false),
                                   nullptr,
                                   nullptr};
    m_seen = events_since(store(), m_session, 0).value().size();
  }

  // The tests read true as settled (run or denied), false as paused with the call still pending,
  // and an error as a failed run.
  Result<bool> call(const std::string& id, const std::string& tool, const JsonValue& input,
                    const Vertical* vertical = nullptr) {
    // The vertical is put in the context as well as passed to the gate, so the gate and the tool
    // see the same vertical.
    m_context->vertical = vertical;
    return handle_tool_call(*m_agent, *m_context, id, tool, input, {}, vertical);
  }

  // The session's events since the last look, as "kind data".
  std::vector<std::string> fresh() {
    // Reads the whole session each time and skips the first m_seen events, so each event is
    // returned exactly once across calls.
    auto all = events_since(store(), m_session, 0).value();
    std::vector<std::string> out;
    for (size_t i = m_seen; i < all.size(); ++i) {
      JsonValue data = all[i].data;
      // Arguments, results and the full approval bodies are dropped, so expectations pin only the
      // fields that matter and not the bulky or changing ones.
      if (all[i].kind == "tool.proposed")
        data.erase("args");
      if (all[i].kind == "tool.finished")
        data.erase("result");
      if (all[i].kind == "approval.requested" || all[i].kind == "approval.decided")
        data = all[i].kind;
      out.push_back(all[i].kind + " " + data.dump());
    }
    m_seen = all.size();
    return out;
  }

  // Signs with the store's own key. The stranger-key test shows that a decision under any other
  // key does not settle a call.
  ApprovalOutcome decide(const Approval& approval, Decision decision) {
    return Decided{sign_decision(store().signing_key(), approval.request_hash, decision)};
  }

  // No expiry and an optional use budget. m_seen moves past any events issuing wrote, so they
  // never show up in fresh().
  Grant grant(Scope::Path path, std::optional<uint32_t> budget = std::nullopt) {
    Grant g = issue_grant(store(), Scope{path}, std::nullopt, budget).value();
    m_seen = events_since(store(), m_session, 0).value().size();
    return g;
  }
  // Linear scan over all grants. An unknown id also gives 0, so "unused" and "not found" look the
  // same here.
  uint32_t used(const std::string& id) {
    std::vector<Grant> grants = list_grants(store()).value();
    for (const Grant& g : grants)
      if (g.id == id)
        return g.used;
    return 0;
  }

  // Binary mode keeps the text byte-exact, which the "(1 bytes)" preview and the content checks
  // rely on.
  static void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  fs::path m_root;
  fs::path m_workspace;
  std::shared_ptr<ScriptedWaiter> m_waiter;
  std::unique_ptr<Agent> m_agent;
  std::function<int64_t()> m_clock;
  std::string m_session;
  std::optional<tools::ToolContext> m_context;
  size_t m_seen = 0;
};

// A grant for an unrelated path must neither cover this read nor be counted against it.
TEST_F(GateTest, AReadInsideTheWorkspaceRunsOnTheImplicitGrant) {
  write(m_workspace / "a.txt", "hello");
  Grant other = grant({(m_root / "elsewhere").string(), false});
  ASSERT_EQ(call("c1", "read_file", {{"path", "a.txt"}}), true);
  EXPECT_EQ(fresh(),
            (std::vector<std::string>{
                R"(tool.proposed {"call_id":"c1","risk":"read","tool":"read_file"})",
                R"(policy.decided {"call_id":"c1","decision":"allow","grant_id":"workspace-0"})",
                R"(tool.started {"call_id":"c1"})",
                R"(tool.finished {"call_id":"c1","extra":{"sandbox":null},"ok":true})"}));
  // The implicit "workspace-0" grant took the call, so the other grant's count is untouched.
  EXPECT_EQ(used(other.id), 0u);

  // An explicit grant covering the workspace is chosen over the implicit one, and its use is
  // counted.
  Grant covering = grant({m_workspace.string(), false});
  ASSERT_EQ(call("c2", "read_file", {{"path", "a.txt"}}), true);
  EXPECT_EQ(fresh()[1], R"(policy.decided {"call_id":"c2","decision":"allow","grant_id":")" +
                            covering.id + R"("})");
  EXPECT_EQ(used(covering.id), 1u);
  // A call found settled is left alone.
  ASSERT_EQ(call("c2", "read_file", {{"path", "a.txt"}}), true);
  // Repeating id c2 writes nothing new: the call is already finished.
  EXPECT_TRUE(fresh().empty());
}

// Denials that come from policy or from a bad preview go straight from tool.proposed to
// tool.denied, with no policy.decided event between them.
TEST_F(GateTest, PolicyDenialAndPreviewFailureWriteNoDecision) {
  session("read_only");
  ASSERT_EQ(call("c1", "write_file", {{"path", "x"}, {"content", "y"}}), true);
  std::vector<std::string> events = fresh();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0],
            R"(tool.proposed {"call_id":"c1","risk":"write_reversible","tool":"write_file"})");
  // Only the prefix is checked, so the exact wording of the read-only reason is not pinned here.
  EXPECT_TRUE(events[1].starts_with(R"(tool.denied {"call_id":"c1","reason":")")) << events[1];

  // Without `path` the risk cannot be worked out ("unknown"), and the call is denied before policy
  // is consulted.
  ASSERT_EQ(call("c2", "read_file", JsonValue::object()), true);
  EXPECT_EQ(fresh(), (std::vector<std::string>{
                         R"(tool.proposed {"call_id":"c2","risk":"unknown","tool":"read_file"})",
                         R"(tool.denied {"call_id":"c2","reason":"missing argument `path`"})"}));
}

// In ask mode a write in the workspace asks first. The display shows the resolved path and whether
// the write would replace a file.
TEST_F(GateTest, AskThenApproveRefuseOrPause) {
  m_waiter->answer = [&](const Approval& a) {
    EXPECT_EQ(a.display["tool"], "write_file");
    EXPECT_EQ(a.display["risk"], "write_reversible");
    EXPECT_EQ(a.display["reason"], "ask mode");
    EXPECT_EQ(a.display["path"], (m_workspace / "new.txt").string());
    EXPECT_EQ(a.display["replaces_existing"], false);
    EXPECT_EQ(a.display["content_preview"], "hi");
    return decide(a, Decision::Approve);
  };
  ASSERT_EQ(call("c1", "write_file", {{"path", "new.txt"}, {"content", "hi"}}), true);
  EXPECT_EQ(
      fresh(),
      (std::vector<std::string>{
          R"(tool.proposed {"call_id":"c1","risk":"write_reversible","tool":"write_file"})",
          R"(policy.decided {"call_id":"c1","decision":"ask","reason":"ask mode"})",
          R"(approval.requested "approval.requested")", R"(approval.decided "approval.decided")",
          // The start keeps what undo needs before the file is written.
          R"(tool.started {"call_id":"c1","undo_blob":"absent","undo_path":")" +
              (m_workspace / "new.txt").string() + R"("})",
          R"(tool.finished {"call_id":"c1","extra":{"sandbox":null},"ok":true,"undo_blob":"absent","undo_path":")" +
              (m_workspace / "new.txt").string() + R"("})"}));

  m_waiter->answer = [&](const Approval& a) { return decide(a, Decision::Deny); };
  ASSERT_EQ(call("c2", "write_file", {{"path", "b.txt"}, {"content", "x"}}), true);
  EXPECT_EQ(fresh().back(),
            R"(tool.denied {"call_id":"c2","reason":"the user refused this action"})");

  // The call returns false and stays pending, so the next call with id c3 picks it up again.
  m_waiter->answer = nullptr;  // Ended: the run pauses with the call pending
  ASSERT_EQ(call("c3", "write_file", {{"path", "c.txt"}, {"content", "x"}}), false);
  EXPECT_EQ(get_tool_call(store(), "c3")->state, "pending");
  // Decided elsewhere meanwhile: the stored decision is followed.
  m_waiter->answer = [&](const Approval& a) {
    // The store now holds an approval for c3. The waiter answers NoLongerPending, and the gate
    // follows what the store recorded.
    EXPECT_TRUE(decide_approval(store(), std::get<Decided>(decide(a, Decision::Approve)).decision));
    return NoLongerPending{};
  };
  ASSERT_EQ(call("c3", "write_file", {{"path", "c.txt"}, {"content", "x"}}), true);
  EXPECT_EQ(get_tool_call(store(), "c3")->state, "finished");
  // Four waits: c1, c2 and both attempts at c3.
  EXPECT_EQ(m_waiter->waits, 4);
}

// A decision that does not settle this call never runs it: one from an unknown key fails the
// run with the call still pending, one for another call leaves this one waiting, and one the
// store refuses because the person already refused elsewhere is followed.
TEST_F(GateTest, OnlyTheStoredDecisionOfThisCallRunsIt) {
  // A key the store did not issue. Its signature is not accepted, and the run fails with an error
  // instead of settling.
  SigningKey stranger = generate_signing_key().value();
  m_waiter->answer = [&](const Approval& a) {
    return Decided{sign_decision(stranger, a.request_hash, Decision::Approve)};
  };
  EXPECT_FALSE(call("c1", "write_file", {{"path", "one.txt"}, {"content", "x"}}).has_value());
  EXPECT_EQ(get_tool_call(store(), "c1")->state, "pending");

  m_waiter->answer = [&](const Approval&) {
    // The still-pending approval of c1 is signed and handed back while c2 waits. It does not match
    // c2's request, so c2 stays pending.
    Approval other = latest_approval_for_call(store(), "c1").value().value();
    return decide(other, Decision::Approve);
  };
  ASSERT_EQ(call("c2", "write_file", {{"path", "two.txt"}, {"content", "x"}}), false);
  EXPECT_EQ(get_tool_call(store(), "c2")->state, "pending");
  EXPECT_FALSE(fs::exists(m_workspace / "two.txt"));

  m_waiter->answer = [&](const Approval& a) {
    // The refusal is stored first, so the approval returned afterwards is refused by the store,
    // and the gate follows the stored refusal.
    EXPECT_TRUE(decide_approval(store(), std::get<Decided>(decide(a, Decision::Deny)).decision));
    return decide(a, Decision::Approve);
  };
  // Drops the events of the earlier attempts, so only the retry's events are compared.
  fresh();
  ASSERT_EQ(call("c2", "write_file", {{"path", "two.txt"}, {"content", "x"}}), true);
  EXPECT_EQ(fresh(),
            (std::vector<std::string>{
                R"(approval.decided "approval.decided")",
                R"(tool.denied {"call_id":"c2","reason":"the user refused this action"})"}));
  EXPECT_FALSE(fs::exists(m_workspace / "two.txt"));
}

// The first call pauses with an approval request. The second attempt comes after that request has
// lived out its time, 1000 ms past the time to live.
TEST_F(GateTest, AnExpiredRequestIsDeniedWithoutWaiting) {
  m_waiter->answer = nullptr;
  ASSERT_EQ(call("c1", "write_file", {{"path", "x"}, {"content", "y"}}), false);
  fresh();
  m_clock = [] { return now_ms() + kApprovalTimeToLiveMs + 1000; };
  ASSERT_EQ(call("c1", "write_file", {{"path", "x"}, {"content", "y"}}), true);
  EXPECT_EQ(fresh(),
            (std::vector<std::string>{
                R"(tool.denied {"call_id":"c1","reason":"the approval request expired"})"}));
  // Still one wait: the expired request was denied without asking again.
  EXPECT_EQ(m_waiter->waits, 1);
}

TEST_F(GateTest, ADecisionJustAfterTheExpiryDeniesTheCall) {
  // The call and its approval request are made directly through the store, not through the gate.
  ASSERT_TRUE(propose_tool_call(store(), m_session, "c1", "write_file",
                                R"({"content":"y","path":"x"})", "write_reversible"));
  Approval approval = request_approval(store(), "c1", 1, {{"summary", "s"}}).value();
  // Real time is waited past the expiry, while the agent's clock stays one millisecond before it.
  while (now_ms() <= approval.expires_at)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  m_clock = [&] { return approval.expires_at - 1; };  // the run still sees it open
  m_waiter->answer = [&](const Approval& a) { return decide(a, Decision::Approve); };
  fresh();
  // The gate sees an open request and gets an approval, but the call is still denied as expired,
  // so expiry is judged by real time and not only by the run's clock.
  ASSERT_EQ(call("c1", "write_file", {{"path", "x"}, {"content", "y"}}), true);
  EXPECT_EQ(fresh(),
            (std::vector<std::string>{
                R"(tool.denied {"call_id":"c1","reason":"the approval request expired"})"}));
}

// The run comes to a paused call after its request's expiry. A decision recorded in time, while no
// run waited or while this run looked at the request, is followed; only a request nobody decided
// is refused for its expiry.
TEST_F(GateTest, ADecisionRecordedBeforeTheExpiryIsFollowedWhenTheRunComesLater) {
  // Each case sets the decision, whether it lands before the run or during it, and the state the
  // approval must end in.
  struct Case {
    std::string name;
    std::optional<Decision> decision;
    bool while_the_run_looks;  // between the run's read of the request and its refusal
    std::string approval_state;
  };
  const Case cases[] = {
      {"refused while no run waited", Decision::Deny, false, "deny"},
      {"approved while no run waited", Decision::Approve, false, "approve"},
      {"nobody decided", std::nullopt, false, "expired"},
      {"refused while the run looked", Decision::Deny, true, "deny"},
      {"approved while the run looked", Decision::Approve, true, "approve"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string id = "c" + std::to_string(i);
    const std::string path = (m_workspace / (id + ".txt")).string();
    const JsonValue input = {{"path", id + ".txt"}, {"content", "x"}};
    // The clock and waiter are reset so the first call of each case pauses with a fresh request
    // under real time.
    m_clock = nullptr;
    m_waiter->answer = nullptr;
    ASSERT_EQ(call(id, "write_file", input), false);
    const Approval asked = latest_approval_for_call(store(), id).value().value();
    auto record = [&] {
      if (c.decision) {
        EXPECT_TRUE(decide_approval(
            store(), sign_decision(store().signing_key(), asked.request_hash, *c.decision)));
      }
    };
    // A decision recorded before the run starts lands in events that fresh() then discards.
    if (!c.while_the_run_looks)
      record();
    fresh();
    bool looked = false;
    // On the run's first clock read, a "while the run looks" case records the decision. The time
    // always reported is 1000 ms past the expiry.
    m_clock = [&] {
      if (c.while_the_run_looks && !looked) {
        looked = true;
        record();
      }
      return asked.expires_at + 1000;
    };
    const int waits = m_waiter->waits;
    Result<bool> went = call(id, "write_file", input);
    EXPECT_EQ(went, true) << (went ? "" : went.error().message());

    std::vector<std::string> expected;
    // A decision recorded during the run appears as its own approval.decided event, just before
    // the outcome.
    if (c.while_the_run_looks)
      expected.push_back(R"(approval.decided "approval.decided")");
    const std::string undo = R"(,"undo_blob":"absent","undo_path":")" + path + R"("})";
    if (c.decision == Decision::Approve) {
      expected.push_back(R"(tool.started {"call_id":")" + id + '"' + undo);
      expected.push_back(R"(tool.finished {"call_id":")" + id +
                         R"(","extra":{"sandbox":null},"ok":true)" + undo);
    } else {
      const std::string reason =
          c.decision ? "the user refused this action" : "the approval request expired";
      expected.push_back(R"(tool.denied {"call_id":")" + id + R"(","reason":")" + reason + R"("})");
    }
    EXPECT_EQ(fresh(), expected);
    // The approval keeps the decision that was recorded in time, and only an undecided request
    // becomes "expired".
    EXPECT_EQ(get_approval(store(), asked.request_hash)->state, c.approval_state);
    EXPECT_EQ(fs::exists(path), c.decision == Decision::Approve);
    // The run followed the stored state and never called the waiter.
    EXPECT_EQ(m_waiter->waits, waits);  // nobody was asked again
  }
}

// A grant with a budget of one use, in autonomous mode, where a covering grant would let the write
// run.
TEST_F(GateTest, TheLastUseOfAGrantSpentMeanwhileIsNeverUsedTwice) {
  session("autonomous");
  Grant g = grant({m_workspace.string(), true}, 1);
  bool spent = false;
  // Between reading the grants and counting the use, another session spends the last one.
  m_clock = [&] {
    if (!spent) {
      spent = true;
      EXPECT_EQ(count_grant_use(store(), g.id, now_ms()), true);
    }
    return now_ms();
  };
  ASSERT_EQ(call("c1", "write_file", {{"path", "x"}, {"content", "y"}}), false);
  std::vector<std::string> events = fresh();
  ASSERT_GE(events.size(), 2u);
  // The gate's own count failed, so it fell back to asking, and the use count stays at 1, never 2.
  EXPECT_EQ(
      events[1],
      R"(policy.decided {"call_id":"c1","decision":"ask","reason":"no grant covers this action"})");
  EXPECT_EQ(used(g.id), 1u);
}

// The write is previewed through "link" while it points at "a". Approval is compared against the
// target after the wait.
TEST_F(GateTest, ALinkSwappedDuringTheWaitIsRefused) {
  fs::create_directories(m_workspace / "a");
  fs::create_directories(m_workspace / "b");
  fs::create_directory_symlink(m_workspace / "a", m_workspace / "link");
  m_waiter->answer = [&](const Approval& a) {
    fs::remove(m_workspace / "link");
    fs::create_directory_symlink(m_workspace / "b", m_workspace / "link");
    return decide(a, Decision::Approve);
  };
  // The call settles as denied: the new preview names b/f.txt, and nothing is written there.
  ASSERT_EQ(call("c1", "write_file", {{"path", "link/f.txt"}, {"content", "x"}}), true);
  EXPECT_EQ(
      fresh().back(),
      R"(tool.denied {"call_id":"c1","reason":"the call changed after it was approved: Create )" +
          (m_workspace / "b/f.txt").string() + " (1 bytes)\"}");
  EXPECT_FALSE(fs::exists(m_workspace / "b/f.txt"));

  // A file made at the path during the wait: what it replaces is not what was shown.
  m_waiter->answer = [&](const Approval& a) {
    // A file appears at the target during the wait, so the approved "Create" is now a "Replace",
    // and the other writer's content survives.
    write(m_workspace / "g.txt", "theirs");
    return decide(a, Decision::Approve);
  };
  ASSERT_EQ(call("c2", "write_file", {{"path", "g.txt"}, {"content", "mine"}}), true);
  EXPECT_TRUE(fresh().back().find("the call changed after it was approved: Replace ") !=
              std::string::npos);
  std::ifstream in(m_workspace / "g.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "theirs");
}

// The command grant matches the program, but the cwd is the root, which lies outside the
// workspace. So the call is asked, and it pauses because the waiter has no answer.
TEST_F(GateTest, ACommandOutsideTheWorkspaceIsAsked) {
  session("autonomous");
  ASSERT_TRUE(issue_grant(store(), Scope{Scope::Command{"true", std::nullopt}}, std::nullopt,
                          std::nullopt));
  fresh();
  ASSERT_EQ(call("c1", "run_command", {{"program", "true"}, {"cwd", m_root.string()}}), false);
  EXPECT_EQ(
      fresh()[1],
      R"(policy.decided {"call_id":"c1","decision":"ask","reason":"the command runs outside the workspace: )" +
          m_root.string() + R"("})");
}

// Reading outside the workspace in ask mode needs approval. The two reads write only one
// session.tainted event, and the stored session is marked tainted.
TEST_F(GateTest, OutsideContentTaintsTheSessionOnce) {
  write(m_root / "outside.txt", "from elsewhere");
  m_waiter->answer = [&](const Approval& a) { return decide(a, Decision::Approve); };
  ASSERT_EQ(call("c1", "read_file", {{"path", (m_root / "outside.txt").string()}}), true);
  ASSERT_EQ(call("c2", "read_file", {{"path", (m_root / "outside.txt").string()}}), true);
  size_t tainted = 0;
  for (const std::string& e : fresh())
    tainted += e.starts_with("session.tainted ");
  EXPECT_EQ(tainted, 1u);
  EXPECT_TRUE(get_session(store(), m_session)->tainted);
}

// Outside content read by one call makes the next command a question, even under a grant that
// covers it.
TEST_F(GateTest, ATaintedSessionAsksBeforeAGrantedCommand) {
  // Autonomous mode, where the command grant alone would let run_command through.
  session("autonomous");
  write(m_root / "outside.txt", "from elsewhere");
  Grant granted =
      issue_grant(store(), Scope{Scope::Command{"true", std::nullopt}}, std::nullopt, std::nullopt)
          .value();
  m_waiter->answer = [&](const Approval& a) { return decide(a, Decision::Approve); };
  ASSERT_EQ(call("c1", "read_file", {{"path", (m_root / "outside.txt").string()}}), true);
  fresh();
  m_waiter->answer = nullptr;
  ASSERT_EQ(call("c2", "run_command", {{"program", "true"}}), false);
  std::vector<std::string> events = fresh();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[1], R"(policy.decided {"call_id":"c2","decision":"ask","reason":"session )"
                       R"(contains untrusted content"})");
  // Asking took the place of the grant, so no use of it was counted.
  EXPECT_EQ(used(granted.id), 0u);
}

class GateVerticalTest : public GateTest {
 protected:
  // value() aborts the test if the vertical text does not parse.
  Vertical vertical(std::string_view text) { return parse_vertical(text).value(); }
};

// One vertical is checked step by step: its tool list, its level rule, the activity_level path and
// its plan requirement.
TEST_F(GateVerticalTest, ToolListPlanAndLevelRefusals) {
  session("autonomous");
  Vertical v =
      vertical(R"({"name":"lab","version":"1","tools":["read_*","plan_*"],"require_plan":true,
      "always_ask":[{"tool":"read_file","reason":"secrets","needs_level":"high"}],
      "levels":[{"name":"low"},{"name":"high","checklist":["ok?"]}]})");
  // write_file does not match "read_*" or "plan_*", so it is refused before anything else.
  ASSERT_EQ(call("c1", "write_file", {{"path", "x"}, {"content", "y"}}, &v), true);
  EXPECT_EQ(
      fresh().back(),
      R"(tool.denied {"call_id":"c1","reason":"the `lab` vertical does not offer this tool"})");
  // The always_ask rule for read_file needs level "high", and the session starts at "low", the
  // first listed level, so it is refused with instructions rather than asked.
  ASSERT_EQ(call("c2", "read_file", {{"path", "x"}}, &v), true);
  EXPECT_EQ(
      fresh().back(),
      R"(tool.denied {"call_id":"c2","reason":"this needs the level `high` and the session is at `low`. Ask the person for that level's checklist, then call activity_level."})");
  // activity_level passes the tool list and the plan requirement; going up is asked.
  ASSERT_EQ(call("c3", "activity_level", {{"level", "high"}, {"checklist", {{"ok?", "yes"}}}}, &v),
            false);
  // Raising the level is treated as irreversible and asked even in autonomous mode, and the call
  // pauses.
  EXPECT_EQ(fresh()[1],
            R"(policy.decided {"call_id":"c3","decision":"ask","reason":"irreversible action"})");
  v.require_plan = true;
  // tools is optional, so -> reaches into the list. Adding write_file lets the plan rule, not the
  // tool list, decide the next call.
  v.tools->push_back("write_file");
  ASSERT_EQ(call("c5", "write_file", {{"path", "x"}, {"content", "y"}}, &v), true);
  EXPECT_EQ(
      fresh().back(),
      R"(tool.denied {"call_id":"c5","reason":"the `lab` vertical needs a plan before anything is changed: call plan_set first"})");
  ASSERT_TRUE(append_event(store(), m_session, "run.started", "agent", {{"run", "r1"}}));
  ASSERT_TRUE(append_event(store(), m_session, "plan.set", "agent",
                           {{"revision", 1}, {"run", "r1"}, {"steps", {"a"}}}));
  fresh();
  // Once a run has a plan, the write reaches ordinary policy, which asks because no grant covers
  // it.
  ASSERT_EQ(call("c6", "write_file", {{"path", "x"}, {"content", "y"}}, &v), false);
  EXPECT_EQ(
      fresh()[1],
      R"(policy.decided {"call_id":"c6","decision":"ask","reason":"no grant covers this action"})");
}

// Ask mode. A workspace read that would be allowed becomes a question with the rule's reason.
TEST_F(GateVerticalTest, AlwaysAskRulesTurnAllowsIntoQuestionsAndAddToReasons) {
  write(m_workspace / "a.txt", "x");
  Vertical v = vertical(R"({"name":"lab","version":"1",
      "always_ask":[{"tool":"read_file","reason":"reads are logged"},{"tool":"write_*","reason":"writes"}]})");
  ASSERT_EQ(call("c1", "read_file", {{"path", "a.txt"}}, &v), false);
  EXPECT_EQ(
      fresh()[1],
      R"(policy.decided {"call_id":"c1","decision":"ask","reason":"lab vertical: reads are logged"})");
  // A write already asked for the mode gets the vertical's reason appended after "; ".
  ASSERT_EQ(call("c2", "write_file", {{"path", "b"}, {"content", ""}}, &v), false);
  EXPECT_EQ(
      fresh()[1],
      R"(policy.decided {"call_id":"c2","decision":"ask","reason":"ask mode; lab vertical: writes"})");
}

}  // namespace
}  // namespace brenvik::agent
