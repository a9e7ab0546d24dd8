// Two `brenvik-harness api` processes on one data home, as when the window is opened twice: a
// process that starts leaves the other's running calls alone, a waiting session is resumed by
// one process only, and a call whose process was killed does not hold its session up.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "harness/tests/api_process.h"

namespace brenvik::harness_test {
namespace {

using namespace std::chrono_literals;

class ApiProcesses : public ::testing::Test {
 protected:
  ApiProcesses() {
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(workspace());
    std::ofstream(home() / "config.json") << json{{"provider", "mock"}, {"model", "demo"}}.dump();
  }
  std::filesystem::path home() const { return m_tmp.path() / "home"; }
  std::filesystem::path workspace() const { return m_tmp.path() / "work"; }
  // What the scripted model answers in the runs that start from now on, in every process.
  void script(const json& steps) {
    std::ofstream(home() / "demo-script.json", std::ios::trunc) << steps.dump();
  }
  std::unique_ptr<ApiProcess> start() {
    return std::make_unique<ApiProcess>(home().string(),
                                        std::vector<std::string>{"--pause-ms", "0"});
  }
  static json tool(const std::string& name, const json& input) {
    return {{"tools", {{{"name", name}, {"input", input}}}}};
  }
  static json sleep_for(int seconds) {
    return tool("run_command", {{"program", "sleep"}, {"args", {std::to_string(seconds)}}});
  }
  // Sends the message and approves the one action the run asks for; the request's hash.
  static std::string send_and_approve(ApiProcess& api, const json& session) {
    api.result("send", {{"session", session}, {"text", "go"}});
    auto asked = api.wait_event("approval");
    if (!asked)
      throw std::runtime_error("no approval asked");
    std::string hash = (*asked)["payload"]["request_hash"];
    api.result("decide", {{"request_hash", hash}, {"approve", true}});
    return hash;
  }
  static std::optional<json> run_end(ApiProcess& api, const json& session,
                                     std::chrono::seconds at_most = 60s) {
    auto end = api.wait_event(
        "run", [&](const json& p) { return p["session"] == session; }, at_most);
    return end ? std::optional<json>((*end)["payload"]) : std::nullopt;
  }
  static size_t count_kind(const json& events, const std::string& kind) {
    size_t n = 0;
    for (const json& event : events)
      n += event["kind"] == kind;
    return n;
  }
  TempFolder m_tmp;
};

TEST_F(ApiProcesses, TwoProcessesStartingAtOnceOnANewDataHomeBothStart) {
  for (int round = 0; round < 3; ++round) {
    std::string fresh = (m_tmp.path() / ("new" + std::to_string(round))).string();
    ApiProcess a(fresh);
    ApiProcess b(fresh);
    a.write_line(json{{"id", 1}, {"cmd", "status"}}.dump());
    b.write_line(json{{"id", 1}, {"cmd", "status"}}.dump());
    for (ApiProcess* api : {&a, &b}) {
      auto reply = api->wait_for([](const json& l) { return l.value("id", json()) == 1; });
      ASSERT_TRUE(reply);
      EXPECT_TRUE(reply->contains("result")) << reply->dump();
    }
    EXPECT_EQ(a.result("status")["device_key"], b.result("status")["device_key"]);
    EXPECT_EQ(a.finish(), 0);
    EXPECT_EQ(b.finish(), 0);
  }
}

TEST_F(ApiProcesses, ASecondProcessStartingLeavesTheFirstOnesCommandRunning) {
  script(json::array({sleep_for(3), {{"text", "slept"}}}));
  auto first = start();
  json session = first->result("session.new", {{"workspace", workspace()}, {"mode", "ask"}})["id"];
  send_and_approve(*first, session);
  ASSERT_TRUE(
      first->wait_event("ledger", [](const json& p) { return p["kind"] == "tool.started"; }));

  auto second = start();
  EXPECT_TRUE(second->result("status").is_object());

  auto end = run_end(*first, session);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, (json{{"event", "run"}, {"outcome", "Done"}, {"session", session}}));
  json events = second->result("events", {{"session", session}});
  EXPECT_EQ(count_kind(events, "tool.finished"), 1u);
  EXPECT_EQ(count_kind(events, "tool.interrupted"), 0u);
  EXPECT_EQ(second->result("verify")["ok"], true);
  EXPECT_EQ(first->finish(), 0);
  EXPECT_EQ(second->finish(), 0);
}

TEST_F(ApiProcesses, AWaitingSessionIsResumedByOneProcessOnly) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // A run that waits for a decision when its process closes.
    script(json::array(
        {tool("write_file", {{"path", "r" + std::to_string(round) + ".txt"}, {"content", "x"}}),
         {{"text", "written"}}}));
    json session;
    std::string hash;
    {
      auto maker = start();
      session = maker->result("session.new", {{"workspace", workspace()}, {"mode", "ask"}})["id"];
      maker->result("send", {{"session", session}, {"text", "write"}});
      auto asked = maker->wait_event("approval");
      ASSERT_TRUE(asked);
      hash = (*asked)["payload"]["request_hash"];
      ASSERT_EQ(maker->finish(), 0);
    }
    script(json::array({{{"text", "written"}}}));

    // Two processes start at once; each one's first request resumes the waiting sessions.
    auto a = start();
    auto b = start();
    a->write_line(json{{"id", "first"}, {"cmd", "status"}}.dump());
    b->write_line(json{{"id", "first"}, {"cmd", "status"}}.dump());
    for (ApiProcess* api : {a.get(), b.get()})
      ASSERT_TRUE(api->wait_for([](const json& l) { return l.value("id", json()) == "first"; }));
    a->result("decide", {{"request_hash", hash}, {"approve", true}});

    // The run ends in one of them; then both go idle and the ledger holds one end.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline)
      for (ApiProcess* api : {a.get(), b.get()})
        ended = ended || run_end(*api, session, 1s).has_value();
    ASSERT_TRUE(ended);
    for (ApiProcess* api : {a.get(), b.get()})
      while (api->result("busy", {{"session", session}}) == true &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    json events = a->result("events", {{"session", session}});
    EXPECT_EQ(count_kind(events, "run.ended"), 1u);
    EXPECT_EQ(count_kind(events, "tool.finished"), 1u);
    EXPECT_EQ(a->result("verify")["ok"], true);
    EXPECT_EQ(a->finish(), 0);
    EXPECT_EQ(b->finish(), 0);
  }
}

TEST_F(ApiProcesses, ACallOfAKilledProcessDoesNotHoldItsSessionUp) {
  auto survivor = start();
  EXPECT_TRUE(survivor->result("status").is_object());

  script(json::array({sleep_for(15), {{"text", "never"}}}));
  json session;
  {
    auto doomed = start();
    session = doomed->result("session.new", {{"workspace", workspace()}, {"mode", "ask"}})["id"];
    send_and_approve(*doomed, session);
    ASSERT_TRUE(
        doomed->wait_event("ledger", [](const json& p) { return p["kind"] == "tool.started"; }));
    ::kill(doomed->pid(), SIGKILL);
    doomed->finish();
  }

  script(json::array({{{"text", "still here"}}}));
  EXPECT_EQ(survivor->result("send", {{"session", session}, {"text", "are you there?"}}),
            (json{{"started", true}}));
  auto end = run_end(*survivor, session);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, (json{{"event", "run"}, {"outcome", "Done"}, {"session", session}}));
  json events = survivor->result("events", {{"session", session}});
  EXPECT_EQ(count_kind(events, "tool.interrupted"), 1u);
  EXPECT_EQ(count_kind(events, "model.response"), 2u);
  EXPECT_EQ(survivor->result("verify")["ok"], true);
  EXPECT_EQ(survivor->finish(), 0);
}

}  // namespace
}  // namespace brenvik::harness_test
