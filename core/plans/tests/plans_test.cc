/*
 * Tests the plan operations against a test store. A fixture starts one session, appends raw ledger
 * events by kind name, and wraps set_plan and update_plan_step so each result is rendered text or
 * "error: " plus the message. The cases cover trimming and limits on titles, revisions counted per
 * run, the allowed step moves, how runs are rebuilt from malformed events, and the waiting state a
 * pending approval gives.
 */
#include "core/plans/plans.h"

#include <gtest/gtest.h>

#include "store/append.h"
#include "store/approvals.h"
#include "store/ledger_reads.h"
#include "store/sessions.h"
#include "store/tests/test_store.h"
#include "store/tool_calls.h"

namespace brenvik::plans {
namespace {

class PlansTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Every helper below writes to and reads from this one session.
    m_session = start_session(store(), "t", "/w", "ask", "mock", "m").value().id;
  }

  void event(std::string_view kind, const JsonValue& data) {
    // ASSERT_TRUE returns only from this helper, so a test keeps running after a failed append,
    // though gtest still marks it failed.
    ASSERT_TRUE(append_event(store(), m_session, kind, "agent", data));
  }
  // Starting an id that already ran resumes that run, as RebuildsRunsFromEvents shows.
  void start(const std::string& run) { event("run.started", {{"run", run}}); }

  std::string set(const std::vector<std::string>& titles) {
    auto run = set_plan(store(), m_session, titles);
    // A success is shown as a "rev N" line followed by the rendered plan, so tests can check how
    // revisions count.
    return run ? "rev " + std::to_string(run->plan->revision) + "\n" + render_plan(*run->plan)
               : "error: " + run.error().message();
  }
  std::string step(uint64_t n, const std::string& status,
                   std::optional<std::string> note = std::nullopt) {
    auto run = update_plan_step(store(), m_session, n, status, note);
    return run ? render_plan(*run->plan) : "error: " + run.error().message();
  }
  // Counts "step.updated" events across the whole ledger from position 0, so a test can see how
  // many events one update_plan_step call wrote.
  size_t step_events() {
    size_t n = 0;
    auto events = events_since(store(), m_session, 0).value();
    for (const auto& e : events)
      n += e.kind == "step.updated";
    return n;
  }

  std::string m_session;
};

TEST_F(PlansTest, SetTrimsDropsBlankAndCountsRevisionsPerRun) {
  // With no run.started yet there is no current run.
  EXPECT_EQ(set({"a"}), "error: there is no request in progress to plan for");
  start("run_1");
  // Whitespace-only titles are dropped before the count, leaving none.
  EXPECT_EQ(set({"", " \n "}), "error: a plan needs at least one step");
  EXPECT_EQ(set({"  Read the file ", "", "Write"}),
            "rev 1\n[ ] 1. Read the file (pending)\n[ ] 2. Write (pending)");
  EXPECT_EQ(step(1, "in_progress"), "[>] 1. Read the file (in_progress)\n[ ] 2. Write (pending)");
  // A second set in the same run bumps the revision to 2 and puts every step back to pending.
  EXPECT_EQ(set({"x", "y"}), "rev 2\n[ ] 1. x (pending)\n[ ] 2. y (pending)");
  start("run_2");
  // A new run counts revisions again from 1.
  EXPECT_EQ(set({"z"}), "rev 1\n[ ] 1. z (pending)");
  // 31 titles exceed kMaxPlanSteps. The rejected set records nothing, so 30 titles then give only
  // revision 2 of run_2.
  std::vector<std::string> many(31, "s");
  EXPECT_EQ(set(many), "error: a plan has at most 30 steps; group smaller ones together");
  many.pop_back();
  EXPECT_EQ(set(many).substr(0, 6), "rev 2\n");
}

TEST_F(PlansTest, StepMoves) {
  start("run_1");
  // Moving a step before any plan exists fails.
  EXPECT_EQ(step(1, "done"), "error: there is no plan yet: set one first");
  ASSERT_EQ(set({"One", "Run the tests", "Three"}).substr(0, 5), "rev 1");
  struct Case {
    uint64_t step;
    const char* status;
    const char* expected_start;
  };
  // The cases run in order against one plan, so each sees the moves before it, and only the start
  // of the output is compared. For example, step 2 cannot move while step 1 is in progress, a
  // failed step 3 may go back to in_progress and then to skipped, and an unknown status is
  // reported as a move not allowed from the step's current status.
  const Case cases[] = {
      {0, "done", "error: the plan has steps 1 to 3; there is no step 0"},
      {4, "done", "error: the plan has steps 1 to 3; there is no step 4"},
      {1, "in_progress", "[>] 1. One (in_progress)"},
      {2, "in_progress", "error: step 1 is still in progress; finish it first"},
      {2, "done", "error: step 1 is still in progress; finish it first"},
      {1, "done", "[x] 1. One (done)"},
      {1, "done", "error: step 1 is `done` and cannot become `done`"},
      {3, "failed", "[x] 1. One (done)\n[ ] 2. Run the tests (pending)\n[!] 3. Three (failed)"},
      {3, "in_progress", "[x] 1. One (done)\n[ ] 2. Run the tests (pending)\n[>] 3. Three"},
      {3, "skipped", "[x] 1. One (done)\n[ ] 2. Run the tests (pending)\n[-] 3. Three (skipped)"},
      {2, "bogus", "error: step 2 is `pending` and cannot become `bogus`"},
  };
  for (const Case& c : cases) {
    std::string got = step(c.step, c.status);
    EXPECT_EQ(got.substr(0, std::string(c.expected_start).size()), c.expected_start)
        << c.step << " " << c.status << ": " << got;
  }
  // Counting before and after isolates the events this single call writes.
  size_t before = step_events();
  // Step 2 is still pending here, and its note is rendered after the status.
  EXPECT_EQ(step(2, "done", "tests pass"),
            "[x] 1. One (done)\n[x] 2. Run the tests (done: tests pass)\n[-] 3. Three (skipped)");
  EXPECT_EQ(step_events(), before + 2);  // in_progress first, then done
}

// Feeds hand-written, partly malformed events to see what session_runs keeps.
TEST_F(PlansTest, RebuildsRunsFromEvents) {
  event("tool.proposed", {{"call_id", "early"}});  // before any run: ignored
  start("r1");
  // The revision -3 reads as 1 and the number among the titles is dropped, leaving "a" as step 1
  // and "b" as step 2.
  event("plan.set", {{"run", "r1"}, {"revision", -3}, {"steps", {"a", 1, "b"}}});
  // For step 2 ("b"), the non-text status leaves it pending while the note "n" is still taken.
  event("step.updated", {{"run", "r1"}, {"step", 2}, {"status", 5}, {"note", "n"}});
  // Step 3 lies past the two kept steps and, like the update for an unknown run below, changes
  // nothing.
  event("step.updated", {{"run", "r1"}, {"step", 3}, {"status", "done"}});
  event("step.updated", {{"run", "nope"}, {"step", 1}, {"status", "done"}});
  event("run.ended", {{"run", "r1"}, {"outcome", 7}});
  start("r2");
  event("run.ended", {{"run", "r2"}, {"outcome", "failed"}});
  start("r1");  // resumed: keeps its plan
  // A start whose run is not text still adds a third record, named by the empty string and with no
  // plan.
  event("run.started", {{"run", 5}});
  // Three records in first-start order: r1 (started twice), r2, and the nameless one.
  auto runs = session_runs(store(), m_session).value();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].run, "r1");
  // The later start of r1 outweighs its earlier run.ended.
  EXPECT_EQ(runs[0].state, "running");
  ASSERT_TRUE(runs[0].plan);
  EXPECT_EQ(runs[0].plan->to_value(),
            (JsonValue{{"revision", 1},
                       {"steps",
                        {{{"note", nullptr}, {"status", "pending"}, {"title", "a"}},
                         {{"note", "n"}, {"status", "pending"}, {"title", "b"}}}}}));
  EXPECT_EQ(runs[1].state, "failed");
  EXPECT_EQ(runs[2].run, "");
  EXPECT_EQ(runs[2].plan, std::nullopt);
}

TEST_F(PlansTest, ARunWaitingForAnApprovalShowsWaiting) {
  start("r1");
  ASSERT_TRUE(
      propose_tool_call(store(), m_session, "call_1", "write_file", "{}", "write_reversible"));
  // A proposed call alone does not make the run wait, but it is listed among the run's calls.
  EXPECT_EQ(current_run(store(), m_session)->state, "running");
  EXPECT_EQ(current_run(store(), m_session)->calls, std::vector<std::string>{"call_1"});
  ASSERT_TRUE(request_approval(store(), "call_1", kApprovalTimeToLiveMs, {{"summary", "s"}}));
  // Once its call has an approval request that has not expired, the running run shows as waiting.
  EXPECT_EQ(current_run(store(), m_session)->state, "waiting");
  event("run.ended", {{"run", "r1"}, {"outcome", "done"}});
  // run.ended replaces waiting with its outcome.
  EXPECT_EQ(current_run(store(), m_session)->state, "done");
  // A second run.ended without an outcome leaves the earlier outcome "done" in place.
  event("run.ended", {{"run", "r1"}});
  EXPECT_EQ(current_run(store(), m_session)->state, "done");
}

}  // namespace
}  // namespace brenvik::plans
