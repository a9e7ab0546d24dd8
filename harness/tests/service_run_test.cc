// agent-run against a real provider talking to a cpp-httplib server on 127.0.0.1: answers that
// end before the service's own end are recorded as failed model calls, and nothing of them runs.

#include <atomic>
#include <mutex>

#include "core/http/tests/test_server.h"
#include "harness/tests/agent_run_support.h"

namespace brenvik::harness_test {
namespace {

using brenvik::testing::TestServer;

// Serves `body` as an event stream at `path`, ending it cleanly, and counts the requests.
void serve_body(TestServer& server, const std::string& path, std::string body,
                std::atomic<int>& requests) {
  // The handler copies `body` but holds `requests` by reference, so the counter must outlive the
  // server; each POST sends the whole body at once, and the stream simply ends there.
  server.server().Post(path, [body, &requests](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.set_content(body, "text/event-stream");
  });
  // Started only after the route is added, so the first request already finds the handler.
  server.start();
}

// Turns each event into one stream frame: {"a","b"} becomes "data: a\n\ndata: b\n\n". No end
// marker is added unless it is one of the events.
std::string data_lines(const std::vector<std::string>& events) {
  std::string out;
  for (const std::string& event : events)
    out += "data: " + event + "\n\n";
  return out;
}

// Pieces of an Anthropic stream; none is a message_stop, so any list made only from these ends
// before the service's own end.
const std::string kStart =
    R"({"type":"message_start","message":{"id":"msg_1","model":"claude-test","usage":{"input_tokens":3}}})";
const std::string kToolStart =
    R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"toolu_1","name":"write_file","input":{}}})";
// The argument fragment has no closing brace, so the tool's input never becomes a whole object.
const std::string kToolFragment =
    R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"path\": \"a.txt\""}})";
const std::string kTextStart =
    R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})";
const std::string kTextDelta =
    R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Done."}})";
const std::string kBlockStop = R"({"type":"content_block_stop","index":0})";
// It carries an end_turn stop reason, yet a stream that stops here still lacks message_stop.
const std::string kDelta =
    R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":2}})";

// Every case breaks off at a different point, and each must give the same failed call and the same
// four events.
TEST_F(AgentRun, AnAnswerCutShortIsAFailedCallAndRunsNothing) {
  struct Case {
    const char* name;
    const char* provider;
    const char* path;
    std::string body;
  };
  // The Anthropic cases never send message_stop, and the OpenAI case sends neither a finish_reason
  // nor [DONE], even after a partial tool call.
  const Case cases[] = {
      {"anthropic: a tool's start and one argument fragment", "anthropic", "/v1/messages",
       data_lines({kStart, kToolStart, kToolFragment})},
      {"anthropic: text only", "anthropic", "/v1/messages",
       data_lines({kStart, kTextStart, kTextDelta, kBlockStop})},
      {"anthropic: message_delta without message_stop", "anthropic", "/v1/messages",
       data_lines({kStart, kTextStart, kTextDelta, kBlockStop, kDelta})},
      {"openai: no finish reason and no [DONE]", "openai", "/v1/chat/completions",
       data_lines(
           {R"({"id":"c1","model":"m","choices":[{"index":0,"delta":{"content":"Done."},"finish_reason":null}]})",
            R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_1","function":{"name":"write_file","arguments":"{\"path\":"}}]}}]})"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty data folder, so the verify step below checks only this case's
    // run.
    std::filesystem::remove_all(path("data"));
    TestServer server;
    std::atomic<int> requests = 0;
    // The OpenAI base URL carries "/v1" itself, while the Anthropic one is the bare server URL;
    // both then reach `c.path`.
    std::string base = server.url() + (std::string(c.provider) == "openai" ? "/v1" : "");
    serve_body(server, c.path, c.body, requests);
    Output out =
        harness({"agent-run", "--data", path("data"), "--provider", c.provider, "--base-url", base,
                 "--workspace", path("work"), "--mode", "autonomous", "--message", "write a.txt"});
    // A cut-short answer makes the whole run exit with status 1.
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(kinds(out),
              (std::vector<std::string>{"msg.user", "run.started", "model.failed", "run.ended"}));
    EXPECT_EQ(event(out, "model.failed")["data"]["error"],
              "the model's answer ended before it was complete");
    EXPECT_EQ(event(out, "run.ended")["data"]["outcome"], "failed");
    // Exactly one request: the cut-short answer is not asked for again.
    EXPECT_EQ(requests, 1);
    // Even in autonomous mode, the half-received write_file call never touched the workspace.
    EXPECT_TRUE(std::filesystem::is_empty(path("work")));
    // The record of a failed run must still pass verification.
    Output verified = harness({"verify", "--data", path("data")});
    ASSERT_EQ(verified.status, 0);
    EXPECT_EQ(verified.lines.at(0)["ok"], true);
  }
}

// The same Anthropic pieces, now closed by message_stop, are a whole answer.
TEST_F(AgentRun, AWholeAnswerFromAServiceIsRecorded) {
  TestServer server;
  std::atomic<int> requests = 0;
  serve_body(server, "/v1/messages",
             data_lines({kStart, kTextStart, kTextDelta, kBlockStop, kDelta,
                         R"({"type":"message_stop"})"}),
             requests);
  Output out = harness({"agent-run", "--data", path("data"), "--provider", "anthropic",
                        "--base-url", server.url(), "--model", "claude-test", "--workspace",
                        path("work"), "--message", "hi"});
  ASSERT_EQ(out.status, 0) << out.text;
  EXPECT_EQ(kinds(out),
            (std::vector<std::string>{"msg.user", "run.started", "model.response", "run.ended"}));
  EXPECT_EQ(event(out, "model.response")["data"]["model"], "claude-test");
  EXPECT_EQ(requests, 1);

  // Options that do not fit together are refused before anything is recorded.
  for (const auto& words :
       std::vector<std::vector<std::string>>{{"--provider", "anthropic"},
                                             {"--provider", "other", "--base-url", server.url()},
                                             {"--provider", "openai", "--base-url", server.url(),
                                              "--key-env", "BRENVIK_TEST_UNSET_VARIABLE"},
                                             {"--base-url", server.url()}}) {
    // All refused cases share the "refused" data path, so no case may leave a database behind for
    // the next one.
    std::vector<std::string> all = {
        "agent-run", "--data", path("refused"), "--workspace", path("work"), "--message", "hi"};
    all.insert(all.end(), words.begin(), words.end());
    Output refused = harness(all);
    // Streaming `words[0]` names the failing case in the test output.
    EXPECT_EQ(refused.status, 1) << words[0];
    EXPECT_FALSE(std::filesystem::exists(path("refused") + "/brenvik.db")) << words[0];
  }
}

// An answer calls a write, then a listing; the person approves the write and the process ends
// before it runs. The next message closes the listing as not run, the write is carried out, and
// the service is sent both results in the order of the calls, then the message: a chat template
// that drops call ids pairs them by position.
TEST_F(AgentRun, AServiceGetsTheResultsOfAnAnswerInTheOrderOfItsCalls) {
  TestServer server;
  // The handler runs on the server's thread, so the mutex guards `bodies` between it and the
  // test's checks at the end.
  std::mutex mutex;
  std::vector<json> bodies;
  server.server().Post("/v1/chat/completions", [&](const httplib::Request& req,
                                                   httplib::Response& res) {
    std::lock_guard lock(mutex);
    // Parsed without exceptions, so a body that does not parse is stored as a discarded value
    // instead of throwing on the server thread.
    bodies.push_back(json::parse(req.body, nullptr, false));
    // First answer: write_file (call_x) at index 0, then list_files (call_y) at index 1, finishing
    // with tool_calls; later answers: "Done." and stop.
    res.set_content(
        bodies.size() == 1
            ? data_lines(
                  {R"({"id":"c1","model":"m","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_x","type":"function","function":{"name":"write_file","arguments":"{\"path\":\"x.txt\",\"content\":\"x\"}"}}]},"finish_reason":null}]})",
                   R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"id":"call_y","type":"function","function":{"name":"list_files","arguments":"{}"}}]},"finish_reason":null}]})",
                   R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})",
                   "[DONE]"})
            : data_lines(
                  {R"({"id":"c2","model":"m","choices":[{"index":0,"delta":{"content":"Done."},"finish_reason":null}]})",
                   R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})", "[DONE]"}),
        "text/event-stream");
  });
  server.start();
  const std::vector<std::string> service = {"--data",      path("data"), "--provider",
                                            "openai",      "--base-url", server.url() + "/v1",
                                            "--workspace", path("work")};
  // Both inserts go at the front, and the second runs last, so the words read "agent-run", the
  // service options, then the caller's words.
  auto agent_run = [&](std::vector<std::string> words) {
    words.insert(words.begin(), service.begin(), service.end());
    words.insert(words.begin(), "agent-run");
    return harness(words);
  };
  Output approved = agent_run(
      {"--mode", "ask", "--message", "write", "--decide", "approve", "--exit-at", "decided"});
  // With --exit-at decided the process stops right after the approval is recorded; this test
  // expects status 86 for that stop.
  ASSERT_EQ(approved.status, 86) << approved.text;
  Output next =
      agent_run({"--session", only_session(path("data") + "/brenvik.db"), "--message", "next"});
  ASSERT_EQ(next.status, 0) << next.text;
  EXPECT_TRUE(std::filesystem::exists(path("work") + "/x.txt"));

  // Locked for the rest of the test; both runs have finished, so the handler is not expected to
  // run again.
  std::lock_guard lock(mutex);
  ASSERT_EQ(bodies.size(), 2u);
  // Only the second request shows how the results of the first answer were sent back.
  const json& messages = bodies[1]["messages"];
  ASSERT_TRUE(messages.is_array()) << bodies[1].dump();
  std::vector<json> roles, results;
  for (const json& message : messages) {
    roles.push_back(message["role"]);
    if (message["role"] == "tool")
      results.push_back(message["tool_call_id"]);
  }
  // The two tool results come right after the assistant message, in call order (write, then
  // listing), and before the new user message.
  EXPECT_EQ(roles, (std::vector<json>{"system", "user", "assistant", "tool", "tool", "user"}))
      << messages.dump();
  EXPECT_EQ(results, (std::vector<json>{"call_x", "call_y"})) << messages.dump();
  EXPECT_EQ(messages.back()["content"], "next");
}

}  // namespace
}  // namespace brenvik::harness_test
