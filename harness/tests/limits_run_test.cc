/*
 * Checks that a stop limit recorded in the ledger ends a session's later runs before any model
 * request is made. A first run creates the session, and a limit.set event caps it at one model
 * call. The next two runs each record the user's message and end as LimitReached.
 */
#include "harness/tests/agent_run_support.h"

namespace brenvik::harness_test {
namespace {

TEST_F(AgentRun, AStoppingLimitEndsTheRunBeforeAnyRequest) {
  json one_answer = json::array({{{"text", "fine"}}});
  ASSERT_EQ(run(one_answer, {"--message", "one"}).status, 0);
  const std::string session = only_session(path("data") + "/brenvik.db");
  const std::string scope = "session:" + session;
  ASSERT_EQ(harness({"append-event", "--data", path("data"), "limit.set",
                     json{{"action", "stop"}, {"max_calls", 1}, {"scope", scope}}.dump()})
                .status,
            0);

  Output second =
      run(one_answer, {"--session", session, "--message", "two", "--requests", path("requests")});
  ASSERT_EQ(second.status, 0) << second.lines.back();
  EXPECT_EQ(kinds(second),
            (std::vector<std::string>{"msg.user", "run.started", "limit.reached", "run.ended"}));
  const json& reached = event(second, "limit.reached");
  EXPECT_EQ(reached["actor"], "system");
  EXPECT_EQ(reached["data"],
            (json{{"action", "stop"}, {"scope", scope}, {"why", "1 of 1 model calls made"}}));
  std::string run_id = event(second, "run.started")["data"]["run"];
  EXPECT_EQ(event(second, "run.ended")["data"], (json{{"outcome", "stopped"}, {"run", run_id}}));
  EXPECT_EQ(second.lines.back(), (json{{"outcome", "LimitReached"}}));
  // The requests file is never created, so no model request was sent.
  EXPECT_FALSE(std::filesystem::exists(path("requests")));

  Output third =
      run(one_answer, {"--session", session, "--message", "three", "--requests", path("requests")});
  ASSERT_EQ(third.status, 0);
  // The limit is reported only once: the third run records no limit.reached event.
  EXPECT_EQ(kinds(third), (std::vector<std::string>{"msg.user", "run.started", "run.ended"}));
  EXPECT_EQ(third.lines.back(), (json{{"outcome", "LimitReached"}}));
  EXPECT_FALSE(std::filesystem::exists(path("requests")));
}

}  // namespace
}  // namespace brenvik::harness_test
