// Runs left open by a process that is gone are ended by a start, each as cut off, unless another
// process runs the session or the run waits for something: a decision, or a call the person
// approved.

#include "daemon/cut_off_runs.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/id.h"
#include "ledger/approval.h"
#include "store/append.h"
#include "store/approvals.h"
#include "store/ledger_reads.h"
#include "store/sessions.h"
#include "store/tests/test_store.h"
#include "store/tool_calls.h"

namespace brenvik::daemon {
namespace {

using brenvik::testing::TempDir;

TEST(CutOffRuns, AStartEndsTheOpenRunsThatNothingGoesOnWith) {
  TempDir dir;
  Store store = open_store(dir.file("brenvik.db"), brenvik::testing::key_from_byte('1')).value();
  std::unique_ptr<HomeLock> mine = HomeLock::acquire(dir.path()).value();
  mine->share();
  std::unique_ptr<HomeLock> other = HomeLock::acquire(dir.path()).value();

  auto event = [&](const std::string& session, std::string_view kind, JsonValue data) {
    ASSERT_TRUE(append_event(store, session, kind, "system", data));
  };
  auto call = [&](const std::string& session) {
    std::string id = new_id("call");
    EXPECT_TRUE(propose_tool_call(store, session, id, "list_files", "{}", "read"));
    return id;
  };
  auto ask = [&](const std::string& session) {
    return request_approval(store, call(session), kApprovalTimeToLiveMs, JsonValue::object())
        .value();
  };
  struct Case {
    std::string name;
    std::function<void(const std::string& session)> leave;
    // The kinds recorded by the start, after what the case left.
    std::vector<std::string> added;
    std::string outcome = "interrupted";
    std::string run = "run_1";  // of the last end
  };
  const std::vector<std::string> ended = {"run.ended"};
  const Case cases[] = {
      {"cut off",
       [&](const std::string& s) {
         event(s, "run.started", {{"run", "run_1"}});
       },
       ended},
      {"reopened and cut off",
       [&](const std::string& s) {
         event(s, "run.started", {{"run", "run_1"}});
         event(s, "run.ended", {{"run", "run_1"}, {"outcome", "done"}});
         event(s, "run.started", {{"resumed", true}, {"run", "run_1"}});
       },
       ended},
      {"cut off while a call ran",
       [&](const std::string& s) {
         event(s, "run.started", {{"run", "run_1"}});
         std::string id = call(s);
         ASSERT_TRUE(transition_tool_call(store, id, {"proposed"}, "approved", "policy.decided",
                                          "system", {{"decision", "allow"}}));
         ASSERT_TRUE(start_tool_call(store, id, std::nullopt));
       },
       {"tool.interrupted", "run.ended"}},
      {"ended",
       [&](const std::string& s) {
         event(s, "run.started", {{"run", "run_1"}});
         event(s, "run.ended", {{"run", "run_1"}, {"outcome", "failed"}, {"error", "e"}});
       },
       {}},
      {"never ran", [](const std::string&) {}, {}},
      {"run by another process",
       [&](const std::string& s) {
         event(s, "run.started", {{"run", "run_1"}});
         auto claimed = other->claim_session(s);
         ASSERT_TRUE(claimed && *claimed);
       },
       {}},
      {"waiting for a decision",
       [&](const std::string& s) {
         event(s, "run.started", {{"run", "run_1"}});
         ask(s);
       },
       {}},
      // Nobody can decide it any more: its call is refused and the run ends as paused on it,
      // rather than the model being asked again without the person.
      {"waiting for a decision that expired",
       [&](const std::string& s) {
         event(s, "run.started", {{"run", "run_1"}});
         request_approval(store, call(s), -1000, JsonValue::object()).value();
       },
       {"tool.denied", "run.ended"},
       "expired"},
      {"with a call the person approved",
       [&](const std::string& s) {
         event(s, "run.started", {{"run", "run_1"}});
         Approval asked = ask(s);
         ASSERT_TRUE(decide_approval(
             store, sign_decision(store.signing_key(), asked.request_hash, Decision::Approve)));
       },
       {}},
      {"begun without a run id", [&](const std::string& s) { event(s, "run.started", {}); }, {}},
      // A run the session went on without is ended whatever its latest run does, without a line.
      {"gone on without, then cut off",
       [&](const std::string& s) {
         event(s, "run.started", {{"run", "run_0"}});
         event(s, "run.started", {{"run", "run_1"}});
       },
       {"run.ended", "run.ended"}},
      {"gone on without, then waiting for a decision",
       [&](const std::string& s) {
         event(s, "run.started", {{"run", "run_0"}});
         event(s, "run.started", {{"run", "run_1"}});
         ask(s);
       },
       {"run.ended"},
       "superseded",
       "run_0"},
  };
  std::map<std::string, uint64_t> heads;  // by session
  std::map<std::string, const Case*> of;
  for (const Case& c : cases) {
    std::string session =
        start_session(store, c.name, dir.path().string(), "ask", "mock", "m").value().id;
    c.leave(session);
    heads[session] = ledger_head(store).value().seq;
    of[session] = &c;
  }

  std::vector<std::string> done = end_cut_off_runs(store, *mine).value();
  std::vector<std::string> expected_done;
  for (const Case& c : cases)
    for (const auto& [session, which] : of)
      if (which == &c && !c.added.empty())
        expected_done.push_back(session);
  EXPECT_EQ(done, expected_done);
  for (const auto& [session, c] : of) {
    SCOPED_TRACE(c->name);
    std::vector<StoredEvent> all = events_since(store, session, 0).value();
    std::vector<std::string> added;
    for (const StoredEvent& e : all)
      if (e.seq > heads[session])
        added.push_back(e.kind);
    EXPECT_EQ(added, c->added);
    if (!c->added.empty()) {
      EXPECT_EQ(all.back().data, (JsonValue{{"outcome", c->outcome}, {"run", c->run}}));
      if (c->name.starts_with("gone on without, then cut off")) {
        EXPECT_EQ(all[all.size() - 2].data,
                  (JsonValue{{"outcome", "superseded"}, {"run", "run_0"}}));
      }
      EXPECT_EQ(session_run_open(store, session).value(), c->run == "run_0");
    }
    // Every claim was given back: another process may run any session it did not hold.
    auto claimed = other->claim_session(session);
    ASSERT_TRUE(claimed);
    EXPECT_TRUE(*claimed);
  }
  // A second start finds nothing more to end.
  EXPECT_EQ(end_cut_off_runs(store, *mine).value(), std::vector<std::string>{});
}

}  // namespace
}  // namespace brenvik::daemon
