/*
 * Feeds agent-run scripts of mock model replies and checks the event lines it prints, their data,
 * their order and the final outcome line. The tests cover a priced answer, a provider failure,
 * stop reasons that rewrite the answer, the step cap, resuming sessions with events appended by
 * hand, cancelling a slow stream, and the verify and append-event commands.
 */
#include "harness/tests/agent_run_support.h"

namespace brenvik::harness_test {
namespace {

// Checks ms within bounds and the content hash against the bytes, then drops both.
json without_ms_and_content(json data, uint64_t at_least_ms, const std::string& blob) {
  // The upper bound allows 600,000 ms, ten minutes, above the scripted delay.
  EXPECT_GE(data["ms"].get<uint64_t>(), at_least_ms);
  EXPECT_LT(data["ms"].get<uint64_t>(), at_least_ms + 600'000);
  data.erase("ms");
  // An empty blob leaves "content" alone; failure events have none.
  if (!blob.empty()) {
    EXPECT_EQ(data["content"], brenvik::hash_hex(blob));
    data.erase("content");
  }
  return data;
}

TEST_F(AgentRun, AnAnswer) {
  // Each array entry is the reply to one model call, in order.
  json script = json::array({{{"text", "Hello there"},
                              {"usage", {{"input", 1000}, {"output", 100}}},
                              {"model", "claude-sonnet-5"}}});
  Output out = run(script, {"--message", "hi"});
  ASSERT_EQ(out.status, 0) << out.lines.back();
  EXPECT_EQ(kinds(out),
            (std::vector<std::string>{"msg.user", "run.started", "model.response", "run.ended"}));
  const json& user = event(out, "msg.user");
  EXPECT_EQ(user["actor"], "human");
  EXPECT_EQ(user["data"], (json{{"content", brenvik::hash_hex("hi")}}));
  EXPECT_EQ(user["text"], "you> hi");
  std::string run_id = event(out, "run.started")["data"]["run"];
  EXPECT_EQ(event(out, "run.started")["data"], (json{{"run", run_id}}));
  EXPECT_TRUE(event(out, "run.started")["text"].is_null());

  const json& answer = event(out, "model.response");
  EXPECT_EQ(answer["actor"], "agent");
  // These amounts imply 2 per input token and 10 per output token: 1000 × 2 + 100 × 10 = 3000, the
  // same figure expected as cost_micro_usd.
  json priced = {{"cache_read", 0},        {"cache_write", 0}, {"currency", "USD"},
                 {"input", 2000},          {"output", 1000},   {"pricing_version", "2026-11-23"},
                 {"source", "calculated"}, {"total", 3000}};
  EXPECT_EQ(without_ms_and_content(answer["data"], 0, R"([{"type":"text","text":"Hello there"}])"),
            usage("claude-sonnet-5", "end", 1000, 100, priced, 3000));
  EXPECT_EQ(answer["text"], "brenvik> Hello there");
  EXPECT_EQ(event(out, "run.ended")["data"], (json{{"outcome", "done"}, {"run", run_id}}));
  // The last line is a bare outcome object; its "Done" is capitalized, unlike "done" in run.ended.
  EXPECT_EQ(out.lines.back(), (json{{"outcome", "Done"}}));

  // Fragments come before the answer's event; events come in seq order, one after another.
  std::vector<json> partials;
  // Zero means no seq has been seen yet, so the first one is not checked against anything.
  uint64_t last_seq = 0;
  for (const json& line : out.lines) {
    if (line.contains("partial"))
      partials.push_back(line["partial"]);
    if (line.contains("seq")) {
      if (last_seq) {
        EXPECT_EQ(line["seq"].get<uint64_t>(), last_seq + 1);
      }
      last_seq = line["seq"];
    }
  }
  // The text is streamed word by word, and each fragment keeps its trailing space.
  EXPECT_EQ(partials, (std::vector<json>{"Hello ", "there"}));

  // A day before the table's first: the same call is unpriced.
  Output early = run(script, {"--message", "again", "--clock-offset-ms", "-31536000000"});
  ASSERT_EQ(early.status, 0);
  EXPECT_EQ(event(early, "model.response")["data"]["cost"], unpriced());
}

TEST_F(AgentRun, AProviderFailureIsRecordedAndEndsTheRun) {
  std::string message;
  for (int i = 0; i < 100; ++i)
    message += "fäil ";  // 500 characters
  Output out = run(json::array({{{"fail", message}, {"delay_ms", 1500}}}), {"--message", "hi"});
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(kinds(out),
            (std::vector<std::string>{"msg.user", "run.started", "model.failed", "run.ended"}));
  std::string cut = message.substr(0, 360);  // 60 × "fäil ": 300 characters, 360 bytes
  json failed = event(out, "model.failed")["data"];
  // The 1500 ms scripted delay must show up in "ms". The model is "mock" because the script names
  // none.
  EXPECT_EQ(without_ms_and_content(failed, 1500, ""), (json{{"error", cut},
                                                            {"input_tokens", 0},
                                                            {"model", "mock"},
                                                            {"output_tokens", 0},
                                                            {"retry", false}}));
  EXPECT_EQ(event(out, "model.failed")["actor"], "agent");
  std::string run_id = event(out, "run.started")["data"]["run"];
  EXPECT_EQ(event(out, "run.ended")["data"],
            (json{{"error", cut}, {"outcome", "failed"}, {"run", run_id}}));
  // The final line carries the whole message, while both events carry the 360-byte cut.
  EXPECT_EQ(out.lines.back(), (json{{"error", message}}));
}

TEST_F(AgentRun, StopReasonsAdjustTheAnswer) {
  json read = {{"name", "read_it"}, {"input", {{"path", "a"}}}};
  // The first reply proposes a tool and stops with "refusal"; the second, "sorry", answers the
  // follow-up request. Every request sent is logged as one line of requests.jsonl.
  Output refused = run(json::array({{{"tools", {read}}, {"stop", "refusal"}}, {{"text", "sorry"}}}),
                       {"--message", "hi", "--requests", path("requests.jsonl")});
  ASSERT_EQ(refused.status, 0);
  EXPECT_EQ(kinds(refused),
            (std::vector<std::string>{"msg.user", "run.started", "model.response", "tool.proposed",
                                      "tool.denied", "model.response", "run.ended"}));
  std::string call = event(refused, "tool.proposed")["data"]["call_id"];
  // The stored answer keeps the tool_use part and gains a text part after it saying the model
  // declined.
  std::string blob = R"([{"type":"tool_use","id":")" + call +
                     R"(","name":"read_it","input":{"path":"a"}},)"
                     R"({"type":"text","text":"The model declined this request."}])";
  json parts = json::parse(blob);
  EXPECT_EQ(event(refused, "model.response")["data"]["content"], brenvik::hash_hex(blob));
  // read_it is not one of the harness's tools, so it is rated "unknown" and then denied.
  EXPECT_EQ(event(refused, "tool.proposed")["data"]["risk"], "unknown");
  EXPECT_EQ(event(refused, "tool.proposed")["text"],
            "  → read_it {\"path\":\"a\"}  [unknown · " + call + "]");
  EXPECT_EQ(event(refused, "tool.denied")["data"],
            (json{{"call_id", call}, {"reason", "unknown tool `read_it`"}}));
  EXPECT_EQ(refused.lines.back(), (json{{"outcome", "Done"}}));

  // The second request carries the adjusted answer and the denial.
  std::ifstream log(path("requests.jsonl"));
  std::string first, second;
  std::getline(log, first);
  std::getline(log, second);
  // The second line is the second request. messages[1] is the adjusted answer, and messages[2]
  // opens with the denial sent back as an error result.
  json request = json::parse(second);
  EXPECT_EQ(request["messages"][1], (json{{"role", "assistant"}, {"parts", parts}}));
  EXPECT_EQ(request["messages"][2]["parts"][0],
            (json{{"type", "tool_result"},
                  {"id", call},
                  {"content", "Not executed: unknown tool `read_it`"},
                  {"is_error", true}}));
  EXPECT_EQ(request["model"], "mock");
  EXPECT_EQ(request["max_tokens"], 16000);
  EXPECT_EQ(request["tools"].size(), 15u);

  // With stop "max_tokens", both proposed calls are dropped and no tool events appear. The answer
  // becomes only the cut-off note, with zero tokens, unpriced, and a null micro cost.
  Output cut =
      run(json::array({{{"tools", {read, read}}, {"stop", "max_tokens"}}}), {"--message", "more"});
  ASSERT_EQ(cut.status, 0);
  EXPECT_EQ(kinds(cut),
            (std::vector<std::string>{"msg.user", "run.started", "model.response", "run.ended"}));
  EXPECT_EQ(without_ms_and_content(
                event(cut, "model.response")["data"], 0,
                R"([{"type":"text","text":"[The answer was cut off at the output limit.]"}])"),
            usage("mock", "max_tokens", 0, 0, unpriced(), nullptr));
  EXPECT_EQ(event(cut, "model.response")["text"],
            "brenvik> [The answer was cut off at the output limit.]");
}

TEST_F(AgentRun, AToolOnEveryTurnStopsAtTheCap) {
  json script = json::array();
  // 25 turns are more than the run will use, so only the cap can end it.
  for (int i = 0; i < 25; ++i)
    script.push_back({{"tools", {{{"name", "again"}, {"input", json::object()}}}}});
  Output out = run(script, {"--message", "loop"});
  EXPECT_EQ(out.status, 1);
  std::vector<std::string> all = kinds(out);
  // 20 responses plus 20 denials make the 40 steps named in the error; the last 5 script entries
  // are never used.
  EXPECT_EQ(std::count(all.begin(), all.end(), "model.response"), 20);
  EXPECT_EQ(std::count(all.begin(), all.end(), "tool.denied"), 20);
  EXPECT_EQ(all.back(), "run.ended");
  EXPECT_EQ(event(out, "run.ended")["data"]["error"], "stopped after 40 steps without finishing");
  EXPECT_EQ(out.lines.back(), (json{{"error", "stopped after 40 steps without finishing"}}));
}

TEST_F(AgentRun, ResumingAndWaitingActions) {
  // The first message's blob doubles as the parts of an answer appended by hand below.
  std::string use = R"([{"type":"tool_use","id":"c1","name":"x","input":{}}])";
  Output first = run(json::array({{{"text", "ok"}}}), {"--message", use});
  ASSERT_EQ(first.status, 0);
  std::string session = only_session(path("data") + "/brenvik.db");
  std::string run_id = event(first, "run.started")["data"]["run"];
  // An ASSERT inside this lambda returns only from the lambda, not from the test.
  auto append = [&](const std::string& kind, const json& data) {
    ASSERT_EQ(
        harness({"append-event", "--data", path("data"), "--session", session, kind, data.dump()})
            .status,
        0);
  };

  // After run.ended: reopened under the same id, and done at once.
  Output resumed = run(json::array({{{"text", "unused"}}}), {"--session", session});
  ASSERT_EQ(resumed.status, 0);
  EXPECT_EQ(kinds(resumed), (std::vector<std::string>{"run.started", "run.ended"}));
  EXPECT_EQ(event(resumed, "run.started")["data"], (json{{"resumed", true}, {"run", run_id}}));
  EXPECT_EQ(event(resumed, "run.ended")["data"], (json{{"outcome", "done"}, {"run", run_id}}));

  // An open run gets no run event of its own.
  append("run.started", {{"run", "run_x"}});
  Output open = run(json::array({{{"text", "unused"}}}), {"--session", session});
  ASSERT_EQ(open.status, 0);
  EXPECT_EQ(kinds(open), (std::vector<std::string>{"run.ended"}));
  EXPECT_EQ(event(open, "run.ended")["data"], (json{{"outcome", "done"}, {"run", "run_x"}}));

  // A resume settles a call without a result through the gate.
  append("model.response", {{"content", brenvik::hash_hex(use)}});
  Output settled = run(json::array({{{"text", "after"}}}), {"--session", session});
  ASSERT_EQ(settled.status, 0);
  EXPECT_EQ(kinds(settled), (std::vector<std::string>{"run.started", "tool.proposed", "tool.denied",
                                                      "model.response", "run.ended"}));
  EXPECT_EQ(event(settled, "tool.denied")["data"],
            (json{{"call_id", "c1"}, {"reason", "unknown tool `x`"}}));

  // A new message closes such a call as not run, without asking anyone, and is taken.
  std::string other = R"([{"type":"tool_use","id":"c2","name":"x","input":{}}])";
  ASSERT_EQ(run(json::array({{{"text", "ok"}}}), {"--session", session, "--message", other}).status,
            0);
  // The message run just above stored the c2 blob, and this response points at it, so c2 is left
  // without a result.
  append("model.response", {{"content", brenvik::hash_hex(other)}});
  Output taken =
      run(json::array({{{"text", "answered"}}}), {"--session", session, "--message", "x"});
  ASSERT_EQ(taken.status, 0);
  // The stale call is closed before msg.user, and only then does the new run start.
  EXPECT_EQ(kinds(taken), (std::vector<std::string>{"tool.proposed", "tool.denied", "msg.user",
                                                    "run.started", "model.response", "run.ended"}));
  EXPECT_EQ(event(taken, "tool.denied")["data"],
            (json{{"call_id", "c2"}, {"reason", "the process stopped before this ran"}}));
  EXPECT_EQ(taken.lines.back(), (json{{"outcome", "Done"}}));
}

TEST_F(AgentRun, StopDuringASlowStream) {
  // A 100,000,000 ms word delay means the second word never arrives within the test, so the cancel
  // after one fragment is what ends the stream.
  Output out =
      run(json::array({{{"text", "one two three"}}}),
          {"--message", "hi", "--word-delay-ms", "100000000", "--cancel-after-fragments", "1"});
  ASSERT_EQ(out.status, 0);
  EXPECT_EQ(kinds(out), (std::vector<std::string>{"msg.user", "run.started"}));
  // Indexes 0 and 1 are msg.user and run.started, so index 2 is the only fragment. No
  // model.response or run.ended follows it, and the outcome is "Waiting" with exit 0.
  EXPECT_EQ(out.lines[2], (json{{"partial", "one "}}));
  EXPECT_EQ(out.lines.back(), (json{{"outcome", "Waiting"}}));
}

TEST_F(AgentRun, VerifyAndAppendEvent) {
  Output appended =
      harness({"append-event", "--data", path("data"), "limit.set", R"({"scope":"day"})"});
  ASSERT_EQ(appended.status, 0);
  // verify later counts 2 events, so the fresh data home already holds one before this event,
  // which is why it gets seq 2.
  EXPECT_EQ(appended.lines[0]["seq"], 2);
  Output verified = harness({"verify", "--data", path("data")});
  ASSERT_EQ(verified.status, 0);
  EXPECT_EQ(verified.lines[0]["ok"], true);
  EXPECT_EQ(verified.lines[0]["events"], 2);
  // The appended event's hash is the head of the chain.
  EXPECT_EQ(verified.lines[0]["head"], appended.lines[0]["hash"]);
  EXPECT_EQ(verified.lines[0]["approvals"], json::array());
  // Among the permission bits, device.key must have exactly owner read and write.
  EXPECT_EQ(std::filesystem::status(path("data") + "/device.key").permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // Data that is valid JSON but not an object is refused with exit 1 and an error line.
  Output bad = harness({"append-event", "--data", path("data"), "limit.set", "[1]"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.lines[0], (json{{"error", "the event data must be a JSON object"}}));
}

}  // namespace
}  // namespace brenvik::harness_test
