#include "core/mcp/kept_mcp_servers.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace brenvik {
namespace {

using namespace std::chrono_literals;

const std::string kStandIn = BRENVIK_SOURCE_DIR "/core/mcp/tests/stand_in_server.py";

McpServerConfig stand_in() {
  McpServerConfig config;
  config.command = "/usr/bin/python3";
  config.args = {kStandIn, "plain"};
  return config;
}

// The process id that the server of that name answers with, or -1.
long pid_of(const McpConnections& connections, const std::string& server) {
  auto result =
      McpClient::call_tool(connections, "mcp__" + server + "__pid", JsonValue::object(), {});
  return result ? std::stol(result->text) : -1;
}

// Whether the process runs (a zombie, ended but not reaped, does not).
bool runs(long pid) {
  // Streaming the buffer fails quietly where an iterator would throw if the process goes mid-read.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::ostringstream text;
  text << in.rdbuf();
  std::string stat = text.str();
  size_t end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

void kill_and_wait(long pid) {
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  for (int i = 0; i < 3000 && runs(pid); ++i)
    std::this_thread::sleep_for(10ms);
}

// Calls a tool of the server by its own name, listed or not.
Result<JsonValue> call_raw(const McpConnections& connections, const std::string& server,
                           const std::string& tool) {
  for (const auto& connection : connections.servers())
    if (connection->name() == server)
      return connection->request("tools/call", {{"arguments", JsonValue::object()}, {"name", tool}},
                                 {});
  return fail("no server " + server);
}

std::vector<std::string> names(const McpConnections& connections) {
  std::vector<std::string> out;
  for (const auto& server : connections.servers())
    out.push_back(server->name());
  return out;
}

TEST(KeptMcpServers, EachConnectKeepsWhatIsAliveAndConfiguredAsBefore) {
  using Servers = std::map<std::string, McpServerConfig>;
  struct Case {
    const char* what;
    std::function<void(Servers&, long pid)> change;
    bool restarted;  // false: the same process goes on; true: a new one replaces it
  };
  const Case cases[] = {
      {"nothing changed", [](Servers&, long) {}, false},
      {"an argument changed", [](Servers& s, long) { s["b"].args.push_back("more"); }, true},
      {"an environment entry changed", [](Servers& s, long) { s["b"].env["X"] = "1"; }, true},
      {"the command changed", [](Servers& s, long) { s["b"].command = "python3"; }, true},
      {"the server died", [](Servers&, long pid) { kill_and_wait(pid); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Servers configured = {{"a", stand_in()}, {"b", stand_in()}};
    KeptMcpServers kept;
    auto first = kept.connect(configured);
    ASSERT_EQ(names(*first), (std::vector<std::string>{"a", "b"}));
    long a = pid_of(*first, "a");
    long b = pid_of(*first, "b");
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    c.change(configured, b);
    auto next = kept.connect(configured);
    ASSERT_EQ(names(*next), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(next->servers()[0], first->servers()[0]);
    EXPECT_EQ(pid_of(*next, "a"), a);
    long now = pid_of(*next, "b");
    EXPECT_GT(now, 0);
    EXPECT_EQ(now != b, c.restarted);
    first.reset();
    // A replaced server is stopped once no run holds it any more.
    EXPECT_EQ(runs(b), !c.restarted);
  }
}

TEST(KeptMcpServers, RemovedServersStopAndTheRestAreTriedEachTime) {
  McpServerConfig missing;
  missing.command = "/nonexistent/brenvik-mcp-server";
  std::map<std::string, McpServerConfig> configured = {
      {"a", stand_in()}, {"b", stand_in()}, {"Bad", stand_in()}, {"c", missing}};
  KeptMcpServers kept;
  auto first = kept.connect(configured);
  ASSERT_EQ(names(*first), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(kept.size(), 2u);
  long a = pid_of(*first, "a");
  long b = pid_of(*first, "b");
  first.reset();

  configured.erase("b");
  configured["c"] = stand_in();  // mended: started now
  auto next = kept.connect(configured);
  EXPECT_EQ(names(*next), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(pid_of(*next, "a"), a);
  EXPECT_FALSE(runs(b));
  long c = pid_of(*next, "c");
  EXPECT_GT(c, 0);
  next.reset();

  // Dropping what is kept stops every server.
  kept = KeptMcpServers();
  EXPECT_FALSE(runs(a));
  EXPECT_FALSE(runs(c));
}

TEST(KeptMcpServers, ASetTokenConnectsNothingMoreButKeepsWhatRuns) {
  std::map<std::string, McpServerConfig> configured = {{"a", stand_in()}};
  KeptMcpServers kept;
  std::stop_source stop;
  stop.request_stop();
  EXPECT_TRUE(kept.connect(configured, stop.get_token())->empty());
  auto first = kept.connect(configured);
  long a = pid_of(*first, "a");
  configured["b"] = stand_in();
  auto stopped = kept.connect(configured, stop.get_token());
  EXPECT_EQ(names(*stopped), (std::vector<std::string>{"a"}));
  EXPECT_EQ(pid_of(*stopped, "a"), a);
}

// A server whose request failed in the transport (no answer in time, its output closed, a line
// that does not read) serves the run that found it to its end and is then stopped; the next run
// starts it afresh. A failure the server answers itself keeps it.
TEST(KeptMcpServers, AServerThatFailedARequestIsStoppedOnceTheRunLetsGo) {
  struct Case {
    const char* tool;
    const char* error;
    bool dropped;
    std::chrono::milliseconds limit;
  };
  // Only the wedged server waits for the limit: long enough for Python to start on a busy
  // machine. The others end by what the server does, however slowly a loaded machine lets it
  // pass 16 MiB down the pipe, so they get a limit they cannot reach.
  const Case cases[] = {
      {"wedge", "the server did not answer `tools/call` in time", true, 3s},
      {"mute", "the server closed the connection", true, 8min},
      {"huge", "the MCP server `s` sent a line longer than 16 MiB", true, 8min},
      {"nope", "unknown tool nope", false, 8min},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    const McpClientOptions options{.answer_limit = c.limit};
    std::map<std::string, McpServerConfig> configured = {{"s", stand_in()}};
    KeptMcpServers kept;
    auto run = kept.connect(configured, {}, options);
    long before = pid_of(*run, "s");
    ASSERT_GT(before, 0);
    auto failed = call_raw(*run, "s", c.tool);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), c.error);
    EXPECT_TRUE(runs(before));  // the run still holds it
    run.reset();
    EXPECT_EQ(runs(before), !c.dropped);
    EXPECT_EQ(kept.size(), c.dropped ? 0u : 1u);

    auto next = kept.connect(configured, {}, options);
    long after = pid_of(*next, "s");
    EXPECT_GT(after, 0);
    EXPECT_EQ(after != before, c.dropped);
  }
}

TEST(KeptMcpServers, AForgottenServerStopsAtOnceUnlessARunHoldsIt) {
  std::map<std::string, McpServerConfig> configured = {{"a", stand_in()}, {"b", stand_in()}};
  KeptMcpServers kept;
  auto first = kept.connect(configured);
  long a = pid_of(*first, "a");
  long b = pid_of(*first, "b");
  first.reset();
  kept.forget("a");
  kept.forget("nothing-kept");
  EXPECT_FALSE(runs(a));
  EXPECT_TRUE(runs(b));
  EXPECT_EQ(kept.size(), 1u);

  // A run that holds it keeps it to its end.
  auto held = kept.connect(configured);
  long a2 = pid_of(*held, "a");
  EXPECT_NE(a2, a);
  kept.forget("b");
  EXPECT_EQ(pid_of(*held, "b"), b);
  held.reset();
  EXPECT_FALSE(runs(b));
  EXPECT_TRUE(runs(a2));

  // Forgotten once a run has read what is configured: that run has it, nobody keeps it.
  auto raced = kept.connect([&] {
    auto now = configured;
    kept.forget("b");
    return now;
  });
  EXPECT_EQ(names(*raced), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(pid_of(*raced, "a"), a2);
  long b3 = pid_of(*raced, "b");
  EXPECT_GT(b3, 0);
  raced.reset();
  EXPECT_FALSE(runs(b3));
  EXPECT_EQ(kept.size(), 1u);
}

// Servers forgotten from another thread while runs connect: each run gets its server, and once
// nothing is kept and no run holds one, none runs.
TEST(KeptMcpServers, ForgettingWhileRunsConnectLeavesNothingBehind) {
  std::map<std::string, McpServerConfig> configured = {{"a", stand_in()}};
  KeptMcpServers kept;
  std::vector<long> seen;
  {
    std::atomic<bool> done{false};
    std::jthread forgetter([&] {
      while (!done.load()) {
        kept.forget("a");
        std::this_thread::sleep_for(2ms);
      }
    });
    for (int i = 0; i < 8; ++i) {
      auto run = kept.connect(configured);
      seen.push_back(pid_of(*run, "a"));
    }
    done.store(true);
  }
  kept.forget("a");
  EXPECT_EQ(kept.size(), 0u);
  for (long pid : seen) {
    EXPECT_GT(pid, 0);
    EXPECT_FALSE(runs(pid)) << pid;
  }
}

}  // namespace
}  // namespace brenvik
