// Runs, decisions and undo through `brenvik-harness api`, with the scripted
// model.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "harness/tests/api_process.h"

namespace brenvik::harness_test {
namespace {

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ApiRun : public ::testing::Test {
 protected:
  ApiRun() {
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(workspace());
    write_file(home() / "config.json", json{{"provider", "mock"}, {"model", "demo"}}.dump());
  }
  std::filesystem::path home() const { return m_tmp.path() / "home"; }
  std::filesystem::path workspace() const { return m_tmp.path() / "work"; }
  std::string script(const json& steps) {
    std::filesystem::path path = m_tmp.path() / "script.json";
    write_file(path, steps.dump());
    return path.string();
  }
  json new_session(ApiProcess& api, const char* mode) {
    return api.result("session.new", {{"workspace", workspace().string()}, {"mode", mode}});
  }
  TempFolder m_tmp;
};

bool run_ended(const json& payload, const json& session) {
  return payload.value("session", json()) == session;
}

TEST_F(ApiRun, ARunningSessionRefusesAnotherRunUntilItEnds) {
  std::string words;
  for (int i = 0; i < 40; ++i)
    words += "word" + std::to_string(i) + " ";
  ApiProcess api(home().string(),
                 {"--script", script(json::array({{{"text", words}}})), "--pause-ms", "100"});
  json session = new_session(api, "ask")["id"];
  EXPECT_EQ(api.result("send", {{"session", session}, {"text", "hello"}}),
            (json{{"started", true}}));
  EXPECT_EQ(api.error("send", {{"session", session}, {"text", "again"}}), "this session is busy");
  EXPECT_EQ(api.error("resume", {{"session", session}}), "this session is busy");
  EXPECT_EQ(api.result("busy", {{"session", session}}), true);
  auto ended = api.wait_event("run", [&](const json& p) { return run_ended(p, session); });
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["payload"]["outcome"], "Done");
  EXPECT_EQ(api.result("busy", {{"session", session}}), false);
  EXPECT_TRUE(api.wait_event("partial"));
  json events = api.result("events", {{"session", session}});
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0]["kind"], "session.started");
  json plan = api.result("plan", {{"session", session}});
  ASSERT_TRUE(plan.is_object()) << plan.dump();
  EXPECT_TRUE(plan["run"].is_string());
  EXPECT_TRUE(api.result("usage", {{"session", session}}).contains("calls"));
  json budget = api.result("budget", {{"session", session}});
  EXPECT_TRUE(budget["currency"].is_string());
  EXPECT_TRUE(budget["limits"].is_array());
  EXPECT_EQ(api.finish(), 0);
}

// A write in mode "ask" waits for a decision; approving lets it run, and verify
// lists the decision as this device's. Undo then refuses to overwrite a later
// change unless forced with the JSON value true.
TEST_F(ApiRun, DecisionsReachTheWaitingRunAndUndoIsForcedOnlyByTrue) {
  json write = {{"name", "write_file"}, {"input", {{"path", "a.txt"}, {"content", "new"}}}};
  json steps = json::array({{{"tools", {write}}}, {{"text", "done"}}});
  ApiProcess api(home().string(), {"--script", script(steps), "--pause-ms", "0"});
  json session = new_session(api, "ask")["id"];
  api.result("send", {{"session", session}, {"text", "write it"}});
  auto approval = api.wait_event("approval");
  ASSERT_TRUE(approval);
  json record = (*approval)["payload"];
  ASSERT_TRUE(record.contains("request_hash")) << record.dump();
  EXPECT_EQ(api.result("approvals").size(), 1u);
  EXPECT_EQ(api.result("decide", {{"request_hash", record["request_hash"]}, {"approve", true}}),
            (json{{"recorded", true}}));
  auto ended = api.wait_event("run", [&](const json& p) { return run_ended(p, session); });
  ASSERT_TRUE(ended);
  EXPECT_EQ(read_file(workspace() / "a.txt"), "new");
  EXPECT_EQ(api.result("approvals"), json::array());

  json verify = api.result("verify");
  ASSERT_EQ(verify["ok"], true) << verify.dump();
  ASSERT_EQ(verify["approvals"].size(), 1u);
  EXPECT_EQ(verify["approvals"][0]["by"], "this device");
  EXPECT_EQ(verify["approvals"][0]["decision"], "approve");
  EXPECT_EQ(verify["approvals"][0]["call_id"], record["call_id"]);
  EXPECT_EQ(verify["approvals"][0]["key"], api.result("status")["device_key"]);

  write_file(workspace() / "a.txt", "changed later");
  json call = record["call_id"];
  std::string refused = api.error("undo", {{"call_id", call}});
  EXPECT_NE(refused, "(no error)");
  EXPECT_EQ(api.error("undo", {{"call_id", call}, {"force", 1}}), refused);
  EXPECT_EQ(api.error("undo", {{"call_id", call}, {"force", "true"}}), refused);
  EXPECT_EQ(read_file(workspace() / "a.txt"), "changed later");
  std::string undone = api.result("undo", {{"call_id", call}, {"force", true}})["result"];
  EXPECT_TRUE(undone.ends_with("file removed (it did not exist before)")) << undone;
  EXPECT_FALSE(std::filesystem::exists(workspace() / "a.txt"));
  EXPECT_EQ(api.finish(), 0);
}

TEST_F(ApiRun, ADenialIsRecordedAsSuch) {
  json write = {{"name", "write_file"}, {"input", {{"path", "b.txt"}, {"content", "x"}}}};
  json steps = json::array({{{"tools", {write}}}, {{"text", "fine"}}});
  ApiProcess api(home().string(), {"--script", script(steps), "--pause-ms", "0"});
  json session = new_session(api, "ask")["id"];
  api.result("send", {{"session", session}, {"text", "write it"}});
  auto approval = api.wait_event("approval");
  ASSERT_TRUE(approval);
  json hash = (*approval)["payload"]["request_hash"];
  EXPECT_EQ(api.result("decide", {{"request_hash", hash}, {"approve", false}}),
            (json{{"recorded", true}}));
  ASSERT_TRUE(api.wait_event("run", [&](const json& p) { return run_ended(p, session); }));
  EXPECT_FALSE(std::filesystem::exists(workspace() / "b.txt"));
  json verify = api.result("verify");
  ASSERT_EQ(verify["approvals"].size(), 1u);
  EXPECT_EQ(verify["approvals"][0]["decision"], "deny");
  EXPECT_EQ(api.finish(), 0);
}

// The texts of the session's events of one kind, in order.
std::vector<json> texts_of(ApiProcess& api, const json& session, const std::string& kind) {
  std::vector<json> texts;
  for (const json& event : api.result("events", {{"session", session}}))
    if (event["kind"] == kind)
      texts.push_back(event["text"]);
  return texts;
}

// An approval nobody answers in time: the run pauses, the request is offered no more, a late
// decision says plainly that nothing was done, and the person's next message goes on, the call
// refused for its expiry first.
TEST_F(ApiRun, AnApprovalLeftPastItsExpiryLeavesTheSessionFreeForTheNextMessage) {
  json write = {{"name", "write_file"}, {"input", {{"path", "late.txt"}, {"content", "x"}}}};
  json steps = json::array({{{"tools", {write}}}});
  ApiProcess api(home().string(),
                 {"--script", script(steps), "--pause-ms", "0", "--approval-ttl-ms", "300"});
  json session = new_session(api, "ask")["id"];
  api.result("send", {{"session", session}, {"text", "write it"}});
  auto approval = api.wait_event("approval");
  ASSERT_TRUE(approval);
  auto paused = api.wait_event("run", [&](const json& p) { return run_ended(p, session); });
  ASSERT_TRUE(paused);
  EXPECT_EQ((*paused)["payload"]["outcome"], "Waiting");
  EXPECT_EQ(api.result("approvals"), json::array());
  EXPECT_EQ(api.result("plan", {{"session", session}})["state"], "expired");
  EXPECT_EQ(api.error("decide", {{"request_hash", (*approval)["payload"]["request_hash"]},
                                 {"approve", true}}),
            "this approval request expired before your decision; the action was not carried out");

  write_file(home() / "demo-script.json", json::array({{{"text", "understood"}}}).dump());
  EXPECT_EQ(api.result("send", {{"session", session}, {"text", "never mind"}}),
            (json{{"started", true}}));
  auto ended = api.wait_event("run", [&](const json& p) {
    return run_ended(p, session) && p.value("outcome", "") == "Done";
  });
  ASSERT_TRUE(ended);
  EXPECT_FALSE(std::filesystem::exists(workspace() / "late.txt"));
  EXPECT_EQ(texts_of(api, session, "tool.denied"),
            (std::vector<json>{"    not executed: the approval request expired"}));
  // The paused run ends without a line of its own, before the message that follows it.
  json events = api.result("events", {{"session", session}});
  std::vector<std::string> kinds;
  for (const json& event : events)
    kinds.push_back(event["kind"]);
  auto denied = std::find(kinds.begin(), kinds.end(), "tool.denied");
  ASSERT_NE(denied, kinds.end());
  EXPECT_EQ(std::vector<std::string>(denied, denied + 4),
            (std::vector<std::string>{"tool.denied", "run.ended", "msg.user", "run.started"}));
  EXPECT_EQ(events[denied - kinds.begin() + 1]["text"], json());
  EXPECT_EQ(api.result("plan", {{"session", session}})["state"], "done");
  EXPECT_EQ(api.finish(), 0);
}

// A run that paused on a request that then expired is not taken up by the next start, which
// would have the model answer without the person asking: the start refuses the call and ends
// the run.
TEST_F(ApiRun, AStartEndsARunPausedOnAnExpiredRequestWithoutAskingTheModel) {
  json write = {{"name", "write_file"}, {"input", {{"path", "late.txt"}, {"content", "x"}}}};
  json steps = json::array({{{"tools", {write}}}, {{"text", "answered unasked"}}});
  json session;
  {
    ApiProcess api(home().string(),
                   {"--script", script(steps), "--pause-ms", "0", "--approval-ttl-ms", "200"});
    session = new_session(api, "ask")["id"];
    api.result("send", {{"session", session}, {"text", "write it"}});
    ASSERT_TRUE(api.wait_event("run", [&](const json& p) { return run_ended(p, session); }));
    EXPECT_EQ(api.finish(), 0);
  }
  ApiProcess api(home().string(), {"--script", script(steps), "--pause-ms", "0"});
  EXPECT_EQ(api.result("approvals"), json::array());
  EXPECT_EQ(api.result("busy", {{"session", session}}), false);
  EXPECT_EQ(texts_of(api, session, "model.response").size(), 1u);
  EXPECT_EQ(texts_of(api, session, "tool.denied"),
            (std::vector<json>{"    not executed: the approval request expired"}));
  json events = api.result("events", {{"session", session}});
  EXPECT_EQ(events.back()["kind"], "run.ended");
  EXPECT_EQ(api.result("plan", {{"session", session}})["state"], "expired");
  EXPECT_EQ(api.finish(), 0);
}

// A refusal given in time while no run waited is followed whenever a run comes to the call. The
// window that asked closes; the next one takes the paused run up at its first request, and the run
// is still starting its MCP server (5 s) when the person refuses, so that it reaches the call only
// after the request expired. The call is refused for the person's answer and the run goes on.
TEST_F(ApiRun, ARefusalGivenInTimeIsFollowedByARunThatComesAfterTheExpiry) {
  json write = {{"name", "write_file"}, {"input", {{"path", "late.txt"}, {"content", "x"}}}};
  // Started beforehand, so that the time left to decide goes to closing the first window alone.
  ApiProcess later(home().string(), {"--pause-ms", "0"});
  json session;
  json hash;
  {
    ApiProcess asking(home().string(), {"--script", script(json::array({{{"tools", {write}}}})),
                                        "--pause-ms", "0", "--approval-ttl-ms", "4500"});
    session = new_session(asking, "ask")["id"];
    asking.result("send", {{"session", session}, {"text", "write it"}});
    auto approval = asking.wait_event("approval");
    ASSERT_TRUE(approval);
    hash = (*approval)["payload"]["request_hash"];
    const json slow = {{"command", "python3"},
                       {"args", {BRENVIK_SOURCE_DIR "/core/mcp/tests/stand_in_server.py", "slow"}}};
    write_file(
        home() / "config.json",
        json{{"provider", "mock"}, {"model", "demo"}, {"mcp_servers", {{"slow", slow}}}}.dump());
    write_file(home() / "demo-script.json", json::array({{{"text", "understood"}}}).dump());
    // Closing pauses the run on the call.
    EXPECT_EQ(asking.finish(), 0);
  }
  EXPECT_EQ(later.result("decide", {{"request_hash", hash}, {"approve", false}}),
            (json{{"recorded", true}}));
  auto ended = later.wait_event("run", [&](const json& p) { return run_ended(p, session); });
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["payload"],
            (json{{"event", "run"}, {"outcome", "Done"}, {"session", session}}));
  EXPECT_EQ(texts_of(later, session, "tool.denied"),
            (std::vector<json>{"    not executed: the user refused this action"}));
  EXPECT_FALSE(std::filesystem::exists(workspace() / "late.txt"));
  EXPECT_EQ(later.result("plan", {{"session", session}})["state"], "done");
  json verify = later.result("verify");
  ASSERT_EQ(verify["approvals"].size(), 1u);
  EXPECT_EQ(verify["approvals"][0]["decision"], "deny");
  EXPECT_EQ(later.finish(), 0);
}

// A call left executing by a process that was killed is interrupted when the
// next one starts, before its first request.
TEST_F(ApiRun, ACallLeftExecutingIsInterruptedAtStart) {
  json write = {{"name", "write_file"}, {"input", {{"path", "c.txt"}, {"content", "x"}}}};
  std::string call;
  {
    ApiProcess api(home().string(),
                   {"--script", script(json::array({{{"tools", {write}}}, {{"text", "ok"}}})),
                    "--pause-ms", "0"});
    json session = new_session(api, "ask")["id"];
    api.result("send", {{"session", session}, {"text", "go"}});
    auto approval = api.wait_event("approval");
    ASSERT_TRUE(approval);
    api.result("decide",
               {{"request_hash", (*approval)["payload"]["request_hash"]}, {"approve", true}});
    ASSERT_TRUE(api.wait_event("run", [&](const json& p) { return run_ended(p, session); }));
    for (const json& event : api.result("events"))
      if (event["kind"] == "tool.finished")
        call = event["call_id"];
    EXPECT_EQ(api.finish(), 0);
  }
  ASSERT_FALSE(call.empty());
  std::string db = (home() / "brenvik.db").string();
  std::string sql = "UPDATE tool_calls SET state = 'executing' WHERE id = '" + call + "';";
  ASSERT_EQ(std::system(("sqlite3 '" + db + "' \"" + sql + "\"").c_str()), 0);
  ApiProcess api(home().string());
  json events = api.result("events");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["kind"], "tool.interrupted");
  EXPECT_EQ(events.back()["call_id"], call);
  EXPECT_EQ(api.finish(), 0);
}

}  // namespace
}  // namespace brenvik::harness_test
