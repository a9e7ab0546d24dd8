/*
 * Drives the harness's `usage` and `budget` commands against a data folder that agent runs from
 * the AgentRun fixture fill. The UsageCommands fixture wraps both commands, and an `append-event`
 * that records a `limit.set` event. All of them read the session in m_session. It starts as a
 * fixed id with no recorded calls, and the session the first run creates replaces it. One test
 * checks the reports of an empty session. The other adds calls over three runs, then limits, then
 * a broken price file, and checks the reports after each step.
 */
#include "harness/tests/agent_run_support.h"

namespace brenvik::harness_test {
namespace {

class UsageCommands : public AgentRun {
 protected:
  Output usage() { return harness({"usage", "--data", path("data"), "--session", m_session}); }
  Output budget() { return harness({"budget", "--data", path("data"), "--session", m_session}); }
  // Each call appends one raw `limit.set` event to the ledger, so limits pile up rather than
  // replace each other. The ASSERT returns only from this helper, not from the test that calls it.
  void set_limit(const json& data) {
    ASSERT_EQ(harness({"append-event", "--data", path("data"), "limit.set", data.dump()}).status,
              0);
  }
  std::string m_session = "s_0000000000000000";
};

TEST_F(UsageCommands, AFreshSessionAndNoLimits) {
  Output fresh = usage();
  ASSERT_EQ(fresh.status, 0);
  // With nothing recorded, the counters read 0 and the cost is 0, not null. The cache and
  // reasoning token fields are null.
  EXPECT_EQ(fresh.text,
            R"({"cache_read_tokens":null,"cache_write_tokens":null,"calls":0,"cost_micro_usd":0,)"
            R"("failed_calls":0,"input_tokens":0,"ms":0,"output_tokens":0,"reasoning_tokens":null})"
            "\n");
  Output none = budget();
  ASSERT_EQ(none.status, 0);
  EXPECT_EQ(none.text, "{\"currency\":\"USD\",\"limits\":[]}\n");
}

TEST_F(UsageCommands, TotalsAndLimitsOfASession) {
  json priced = {
      {"text", "A"}, {"usage", {{"input", 1000}, {"output", 100}}}, {"model", "claude-sonnet-5"}};
  ASSERT_EQ(run(json::array({priced}), {"--message", "one"}).status, 0);
  // The first run created a new session. Its id is read back so that the later runs continue it
  // and both reports cover all of them.
  m_session = only_session(path("data") + "/brenvik.db");
  // A failed call counts, but leaves the cost known.
  ASSERT_EQ(
      run(json::array({{{"fail", "down"}}}), {"--session", m_session, "--message", "two"}).status,
      1);
  json totals = usage().lines.at(0);
  EXPECT_EQ(totals["calls"], 2);
  EXPECT_EQ(totals["failed_calls"], 1);
  EXPECT_EQ(totals["input_tokens"], 1000);
  EXPECT_EQ(totals["output_tokens"], 100);
  // After a priced call the cache fields read 0 where the fresh session had null, while reasoning
  // tokens stay null.
  EXPECT_EQ(totals["cache_read_tokens"], 0);
  EXPECT_EQ(totals["cache_write_tokens"], 0);
  EXPECT_EQ(totals["reasoning_tokens"], nullptr);
  EXPECT_EQ(totals["cost_micro_usd"], 3000);
  const uint64_t cost = 3000;

  // A compaction summary is a call; unpriced answers ("mock" has no price) hide the cost.
  Output compacted =
      run(json::array({{{"text", "S"}, {"usage", {{"input", 3}}}}, {{"text", "B"}}}),
          {"--session", m_session, "--message", "three"}, {"BRENVIK_CONTEXT_LIMIT=0"});
  ASSERT_EQ(compacted.status, 0) << compacted.lines.back();
  ASSERT_EQ(kinds(compacted)[2], "context.compacted");
  totals = usage().lines.at(0);
  EXPECT_EQ(totals["calls"], 4);
  EXPECT_EQ(totals["input_tokens"], 1003);
  // Once unpriced calls are in the session, the total cost becomes null rather than a partial sum.
  EXPECT_EQ(totals["cost_micro_usd"], nullptr);

  // Three limits are set: this session, the day, and another session. The report lists only the
  // two that apply here, with the day limit first.
  set_limit({{"scope", "session:" + m_session}, {"max_calls", 5}, {"action", "stop"}});
  set_limit({{"scope", "day"}, {"max_cost", cost}, {"action", "warn"}});
  set_limit({{"scope", "session:s_other"}, {"max_calls", 1}, {"action", "stop"}});
  Output report = budget();
  ASSERT_EQ(report.status, 0);
  // The day limit is reached because spent_cost 3000 micro-USD equals max_cost 3000, which `why`
  // writes as 0.0030 of 0.0030 USD. spent_tokens is 1000 input + 100 output + 3 summary input =
  // 1103, and the 2 unpriced calls are counted apart from the cost.
  json day = {{"action", "warn"},
              {"max_calls", nullptr},
              {"max_cost", cost},
              {"max_tokens", nullptr},
              {"scope", "day"},
              {"spent_calls", 4},
              {"spent_cost", cost},
              {"spent_tokens", 1000 + 100 + 3},
              {"state", "reached"},
              {"unpriced_calls", 2},
              {"why", "0.0030 of 0.0030 USD spent"}};
  // The session limit allows 5 calls and 4 are spent, which the report gives as `warning` with a
  // null `why`.
  json own = {{"action", "stop"},
              {"max_calls", 5},
              {"max_cost", nullptr},
              {"max_tokens", nullptr},
              {"scope", "session:" + m_session},
              {"spent_calls", 4},
              {"spent_cost", cost},
              {"spent_tokens", 1103},
              {"state", "warning"},
              {"unpriced_calls", 2},
              {"why", nullptr}};
  EXPECT_EQ(report.lines.at(0), (json{{"currency", "USD"}, {"limits", {day, own}}}));

  // A broken price file fails the budget; the usage still answers.
  std::ofstream(path("data") + "/prices.json") << "{\"version\":";
  Output broken = budget();
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(
      broken.lines.at(0)["error"].get<std::string>().rfind("the price file is not valid: ", 0), 0u)
      << broken.text;
  EXPECT_EQ(usage().lines.at(0), totals);
}

}  // namespace
}  // namespace brenvik::harness_test
