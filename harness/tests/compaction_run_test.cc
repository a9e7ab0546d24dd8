/*
 * Tests context compaction. When the conversation before a new user message is over
 * BRENVIK_CONTEXT_LIMIT bytes of text, it is first sent to the model with a fixed summary prompt,
 * and the reply then stands in for it as a headed user message. The Compaction fixture drives one
 * session through several runs: send keeps the session id made by the first run and reloads that
 * run's logged requests into m_requests. The tests check the exact summary request, the events and
 * hashes recorded, and what happens on an empty summary, a call limit, a failed call and a cancel.
 */
#include "harness/tests/agent_run_support.h"

namespace brenvik::harness_test {
namespace {

// The system prompt of a summary request; tests compare each request's system against it to tell
// summary calls from ordinary turns.
const char* kSystem = "You compress conversations faithfully. Never invent details.";
const char* kPrompt =
    "Summarise the conversation so far for your own later use: the user's goals and decisions, "
    "what was done and with what result, facts learned, and anything still open. Be complete but "
    "brief. Do not call tools.";
// Put before the summary text in the user message that replaces the compacted messages.
const char* kHeading = "[Summary of the earlier part of this conversation]\n";

json user(const std::string& text) {
  return {{"parts", json::array({{{"text", text}, {"type", "text"}}})}, {"role", "user"}};
}
json assistant(const std::string& text) {
  return {{"parts", json::array({{{"text", text}, {"type", "text"}}})}, {"role", "assistant"}};
}

// Messages of text parts written as the ledger hashes them: {"role","parts"}, {"type","text"}.
std::string compact_messages(const json& messages) {
  // ordered_json keeps keys in insertion order ("role" before "parts", "type" before "text"),
  // whereas json sorts them, so this dump matches the hashed form byte for byte.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const json& message : messages) {
    nlohmann::ordered_json parts = nlohmann::ordered_json::array();
    for (const json& part : message["parts"])
      parts.push_back({{"type", part["type"]}, {"text", part["text"]}});
    out.push_back({{"role", message["role"]}, {"parts", parts}});
  }
  return out.dump();
}

class Compaction : public AgentRun {
 protected:
  // One message of a session (the first call makes it) with BRENVIK_CONTEXT_LIMIT set; the
  // requests of this run only are kept in m_requests.
  Output send(const std::string& text, const json& script, const std::string& limit) {
    // The file is removed first so that m_requests holds only what this run writes.
    std::filesystem::remove(path("requests"));
    std::vector<std::string> words = {"--message", text, "--requests", path("requests")};
    // The first call passes no session and the run makes one; only_session then reads its id from
    // the database, and later calls pass it with --session.
    if (!m_session.empty())
      words.insert(words.end(), {"--session", m_session});
    Output out = run(script, words, {"BRENVIK_CONTEXT_LIMIT=" + limit});
    if (m_session.empty())
      m_session = only_session(path("data") + "/brenvik.db");
    m_requests.clear();
    std::ifstream in(path("requests"));
    for (std::string line; std::getline(in, line);)
      m_requests.push_back(json::parse(line));
    return out;
  }

  // The exact request expected for a summary: the replaced messages followed by kPrompt as a user
  // message, 4000 max tokens and no tools.
  json summary_request(const json& replaced) const {
    json messages = replaced;
    messages.push_back(user(kPrompt));
    return {{"max_tokens", 4000},
            {"messages", messages},
            {"model", "mock"},
            {"system", kSystem},
            {"tools", json::array()}};
  }

  std::string m_session;
  std::vector<json> m_requests;
};

json answer(const std::string& text) {
  return {{"text", text}, {"usage", {{"input", 10}, {"output", 2}}}};
}

TEST_F(Compaction, AtTheLimitNothingHappensOneByteMoreIsSummarised) {
  ASSERT_EQ(send("one", json::array({answer("A")}), "0").status, 0);
  // Limit "0" with one user message: there is nothing before it to summarise.
  EXPECT_EQ(m_requests.size(), 1u);  // the only user message opens the conversation

  // [one, A, two] is 3 + 1 + 3 bytes.
  Output exact = send("two", json::array({answer("B")}), "7");
  ASSERT_EQ(exact.status, 0);
  // At exactly the limit, 7 bytes, no summary call is made, only the turn's own request.
  EXPECT_EQ(m_requests.size(), 1u);
  EXPECT_EQ(kinds(exact),
            (std::vector<std::string>{"msg.user", "run.started", "model.response", "run.ended"}));

  // [one, A, two, B, three] is 13 bytes; one byte over the limit.
  Output over = send("three", json::array({answer("the summary"), answer("C")}), "12");
  // The scripted answers are consumed in order: "the summary" by the summary call, "C" by the
  // turn.
  ASSERT_EQ(over.status, 0) << over.lines.back();
  EXPECT_EQ(kinds(over), (std::vector<std::string>{"msg.user", "run.started", "context.compacted",
                                                   "model.response", "run.ended"}));
  ASSERT_EQ(m_requests.size(), 2u);
  json replaced = {user("one"), assistant("A"), user("two"), assistant("B")};
  EXPECT_EQ(m_requests[0], summary_request(replaced));

  const json& compacted = event(over, "context.compacted");
  EXPECT_EQ(compacted["actor"], "system");
  // up_to_seq is the sequence number just before the new user message, so everything before
  // "three" is covered.
  EXPECT_EQ(compacted["data"]["up_to_seq"], event(over, "msg.user")["seq"].get<uint64_t>() - 1);
  json logged = m_requests[0]["messages"];
  // The trailing kPrompt is dropped: covers hashes only the messages that were replaced.
  logged.erase(logged.size() - 1);
  EXPECT_EQ(compacted["data"]["covers"], brenvik::hash_hex(compact_messages(logged)));
  EXPECT_EQ(compacted["data"]["summary"], brenvik::hash_hex("the summary"));
  EXPECT_EQ(compacted["data"]["input_tokens"], 10);
  EXPECT_EQ(compacted["data"]["output_tokens"], 2);
  EXPECT_EQ(compacted["data"]["retry"], false);
  EXPECT_TRUE(compacted["data"].contains("cost"));

  // The turn then sends only the headed summary and the new message, with its own max_tokens of
  // 16000.
  EXPECT_EQ(m_requests[1]["messages"],
            (json{user(std::string(kHeading) + "the summary"), user("three")}));
  EXPECT_EQ(m_requests[1]["max_tokens"], 16000);
}

// With limit 0, every message after the first compacts everything before it.
TEST_F(Compaction, WithLimitZeroOneSummaryPerUserMessage) {
  ASSERT_EQ(send("one", json::array({answer("A")}), "0").status, 0);
  ASSERT_EQ(send("two", json::array({answer("S1"), answer("B")}), "0").status, 0);
  ASSERT_EQ(m_requests.size(), 2u);
  EXPECT_EQ(m_requests[0]["system"], kSystem);

  // The second summary covers the first.
  Output third = send("three", json::array({answer("S2"), answer("C")}), "0");
  ASSERT_EQ(third.status, 0);
  ASSERT_EQ(m_requests.size(), 2u);
  // The second summary request starts from the first summary, not from "one" and "A".
  EXPECT_EQ(m_requests[0],
            summary_request({user(std::string(kHeading) + "S1"), user("two"), assistant("B")}));
  EXPECT_EQ(m_requests[1]["messages"], (json{user(std::string(kHeading) + "S2"), user("three")}));

  // Later turns of the same message send no further summary.
  json tool = {{"tools", json::array({{{"name", "no_such_tool"}, {"input", json::object()}}})}};
  // The unknown tool makes the message take a second model turn; only the first of the three
  // requests is a summary call.
  Output four = send("four", json::array({answer("S3"), tool, answer("D")}), "0");
  ASSERT_EQ(four.status, 0) << four.lines.back();
  ASSERT_EQ(m_requests.size(), 3u);
  EXPECT_EQ(m_requests[0]["system"], kSystem);
  EXPECT_NE(m_requests[1]["system"], kSystem);
  EXPECT_NE(m_requests[2]["system"], kSystem);
  EXPECT_EQ(m_requests[2]["messages"][0], user(std::string(kHeading) + "S3"));
}

TEST_F(Compaction, AnEmptySummaryIsAFailedCallAndTheTurnSendsEverything) {
  ASSERT_EQ(send("one", json::array({answer("A")}), "0").status, 0);
  // A reply of only whitespace counts as no summary.
  json blank = {{"text", " \n "}, {"usage", {{"input", 7}, {"output", 1}}}};
  Output out = send("two", json::array({blank, answer("B")}), "0");
  ASSERT_EQ(out.status, 0) << out.lines.back();
  EXPECT_EQ(kinds(out), (std::vector<std::string>{"msg.user", "run.started", "model.failed",
                                                  "model.response", "run.ended"}));
  const json& failed = event(out, "model.failed");
  EXPECT_EQ(failed["actor"], "agent");
  EXPECT_EQ(failed["data"]["error"], "the model returned no summary of the conversation");
  EXPECT_EQ(failed["data"]["input_tokens"], 7);
  EXPECT_EQ(failed["data"]["output_tokens"], 1);
  EXPECT_EQ(failed["data"]["retry"], false);
  EXPECT_TRUE(failed["data"].contains("cost"));
  ASSERT_EQ(m_requests.size(), 2u);
  // After the failed summary the turn sends the whole conversation, uncompacted.
  EXPECT_EQ(m_requests[1]["messages"], (json{user("one"), assistant("A"), user("two")}));
}

TEST_F(Compaction, AnEmptySummaryCountsBeforeTheTurnAsks) {
  ASSERT_EQ(send("one", json::array({answer("A")}), "0").status, 0);
  // A limit of two model calls for this session: the first message used one and the failed summary
  // uses the second, so the turn is never asked.
  ASSERT_EQ(
      harness(
          {"append-event", "--data", path("data"), "limit.set",
           json{{"action", "stop"}, {"max_calls", 2}, {"scope", "session:" + m_session}}.dump()})
          .status,
      0);
  Output out = send("two", json::array({{{"text", " "}}, answer("B")}), "0");
  ASSERT_EQ(out.status, 0) << out.lines.back();
  EXPECT_EQ(kinds(out), (std::vector<std::string>{"msg.user", "run.started", "model.failed",
                                                  "limit.reached", "run.ended"}));
  EXPECT_EQ(event(out, "limit.reached")["data"]["why"], "2 of 2 model calls made");
  EXPECT_EQ(out.lines.back(), (json{{"outcome", "LimitReached"}}));
  // The single request is the summary call; the turn made no request.
  EXPECT_EQ(m_requests.size(), 1u);
}

TEST_F(Compaction, AFailureWhileSummarisingFailsTheRunAndAStopLeavesItOpen) {
  ASSERT_EQ(send("one", json::array({answer("A")}), "0").status, 0);
  // A "fail" step makes the mock call fail; the run then ends as failed with exit status 1.
  Output failed = send("two", json::array({{{"fail", "the service is down"}}}), "0");
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.lines.back(), (json{{"error", "the service is down"}}));
  EXPECT_EQ(kinds(failed),
            (std::vector<std::string>{"msg.user", "run.started", "model.failed", "run.ended"}));
  EXPECT_EQ(event(failed, "model.failed")["data"]["error"], "the service is down");
  EXPECT_EQ(event(failed, "run.ended")["data"]["outcome"], "failed");

  // The failed run left the conversation as it was, so the next message still compacts.
  Output next = send("three", json::array({answer("S"), answer("C")}), "0");
  ASSERT_EQ(next.status, 0) << next.lines.back();
  EXPECT_EQ(kinds(next), (std::vector<std::string>{"msg.user", "run.started", "context.compacted",
                                                   "model.response", "run.ended"}));

  std::filesystem::remove(path("requests"));
  // The summary reply is delayed far past the 200 ms cancel, so the run is stopped while
  // summarising; it exits 0 with outcome Waiting and records no compaction.
  Output stopped = run(json::array({{{"text", "S"}, {"delay_ms", 100000000}}}),
                       {"--session", m_session, "--message", "four", "--cancel-after-ms", "200"},
                       {"BRENVIK_CONTEXT_LIMIT=0"});
  ASSERT_EQ(stopped.status, 0);
  EXPECT_EQ(kinds(stopped), (std::vector<std::string>{"msg.user", "run.started"}));
  EXPECT_EQ(stopped.lines.back(), (json{{"outcome", "Waiting"}}));
}

}  // namespace
}  // namespace brenvik::harness_test
