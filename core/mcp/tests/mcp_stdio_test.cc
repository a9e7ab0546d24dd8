/*
 * Exercises the stdio MCP client end to end against a Python test server run as a child process,
 * whose scenario argument selects how it behaves. The helpers build a server config, connect it
 * under the name `s`, and call tools through the prefixed name `mcp__s__<tool>`, so most tests go
 * through McpConnections and McpClient::call_tool as callers do. The tests cover listing tools,
 * call results and errors, time limits with late replies skipped, the line bound, the child's
 * environment, ending children on drop or kill_mcp_servers, cancellation through stop tokens, and
 * concurrent calls on one connection.
 */
#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/json_reader.h"
#include "core/mcp/mcp_connections.h"
#include "core/mcp/mcp_stdio.h"

namespace brenvik {
namespace {

using namespace std::chrono_literals;

// Built from a compile-time source directory macro, so the tests find the script whatever the
// working directory is.
const std::string kStandIn = BRENVIK_SOURCE_DIR "/core/mcp/tests/stand_in_server.py";

// Runs the script with python3 at a fixed path, passing the scenario name as its one argument;
// `plain` is the default.
McpServerConfig stand_in(const std::string& scenario = "plain") {
  McpServerConfig config;
  config.command = "/usr/bin/python3";
  config.args = {kStandIn, scenario};
  return config;
}

// For the cases that wait for a limit to run out; long enough for Python to start on a busy
// machine, since the server must still answer what comes before.
McpClientOptions short_limit() {
  return McpClientOptions{.answer_limit = 3s};
}

// Registers the config under the name `s`, which call() relies on for its `mcp__s__` prefix; the
// empty braces are the stop token, so this connect is never cancelled.
McpConnections connect_one(const McpServerConfig& config, McpClientOptions options = {}) {
  return connect_mcp_servers({{"s", config}}, {}, options);
}

Result<McpToolResult> call(const McpConnections& connections, const std::string& tool,
                           const JsonValue& arguments = JsonValue::object(),
                           std::stop_token cancel = {}) {
  // Builds the name as the connections list it: `echo` becomes `mcp__s__echo`.
  return McpClient::call_tool(connections, "mcp__s__" + tool, arguments, cancel);
}

TEST(McpStdio, ConnectsAndListsToolsInTheServersOrder) {
  auto client = McpClient::connect("s", stand_in());
  ASSERT_TRUE(client) << client.error().message();
  std::vector<std::string> names;
  for (const auto& tool : client->tools())
    names.push_back(tool.name);
  EXPECT_EQ(names, (std::vector<std::string>{"echo", "read__file", "mixed", "fail", "env", "pid",
                                             "die", "hang", "huge", "touch"}));
  EXPECT_EQ(client->tools()[2].input_schema, JsonValue());  // null as the server gave it
  EXPECT_EQ(client->tools()[1].input_schema, JsonValue({{"type", "object"}}));
  // Two requests went before: this one is the third.
  auto third = client->request("no/such", JsonValue::object());
  ASSERT_FALSE(third);
  // The server's error message comes back as the error text, unchanged.
  EXPECT_EQ(third.error().message(), "no no/such");
}

TEST(McpStdio, CallResults) {
  auto connections = connect_one(stand_in());
  ASSERT_EQ(connections.servers().size(), 1u);
  struct Case {
    std::string tool;
    JsonValue arguments;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"echo", {{"message", "hi"}}, "hi", true},
      {"mixed", JsonValue::object(), "one\ntwo", true},
      {"fail", JsonValue::object(), "it broke", false},
  };
  for (const auto& c : cases) {
    auto result = call(connections, c.tool, c.arguments);
    ASSERT_TRUE(result) << c.tool << ": " << result.error().message();
    // McpToolResult compares both text and the ok flag; `mixed` joins its text items with a
    // newline, and `fail` succeeds as a call but reports ok as false.
    EXPECT_EQ(*result, (McpToolResult{c.text, c.ok})) << c.tool;
  }
  // The tool's own name holds "__": the whole of it reaches the server.
  auto split = call(connections, "read__file");
  ASSERT_FALSE(split);
  // This text differs from the client's own `unknown MCP tool` error, so the name passed the
  // client's lookup and reached the server whole.
  EXPECT_EQ(split.error().message(), "unknown tool read__file");
  // Each of these fails in the client before any request: an unknown tool on a known server, an
  // unknown server, and names too short to split.
  for (std::string name : {"mcp__s__nope", "mcp__t__echo", "mcp__s", "mcp__"}) {
    auto unknown = McpClient::call_tool(connections, name, JsonValue::object(), {});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "unknown MCP tool `" + name + "`");
  }
}

TEST(McpStdio, StandInsThatMisbehave) {
  struct Case {
    std::string scenario;
    std::string error;  // empty: connects
    size_t tools = 0;
  };
  // An empty error means the scenario must connect with that many tools; otherwise it must fail
  // with exactly that message.
  const Case cases[] = {
      {"chatty", "", 10},   // log lines, a notification and a ping of its own before each reply
      {"same-id", "", 10},  // a ping of its own with the id of the request before each reply
      {"no-tools", "", 0},
      {"string-id", "the server did not answer `initialize` in time"},
      {"hung", "the server did not answer `initialize` in time"},
  };
  for (const auto& c : cases) {
    // Only the cases expected to fail get the 3-second limit, so the scenarios that connect keep
    // the default limit.
    auto client = McpClient::connect("s", stand_in(c.scenario), {},
                                     c.error.empty() ? McpClientOptions{} : short_limit());
    if (c.error.empty()) {
      ASSERT_TRUE(client) << c.scenario << ": " << client.error().message();
      EXPECT_EQ(client->tools().size(), c.tools) << c.scenario;
    } else {
      ASSERT_FALSE(client) << c.scenario;
      EXPECT_EQ(client.error().message(), c.error) << c.scenario;
    }
  }
}

// After `hang` times out, the next call must succeed, which shows that a reply the server later
// sends for the abandoned id is skipped and not taken as the answer to `echo`.
TEST(McpStdio, AnAbandonedCallsLateReplyIsSkipped) {
  auto connections = connect_one(stand_in(), short_limit());
  ASSERT_EQ(connections.servers().size(), 1u);
  auto hang = call(connections, "hang");
  ASSERT_FALSE(hang);
  EXPECT_EQ(hang.error().message(), "the server did not answer `tools/call` in time");
  // The kind lets a caller tell a timeout from other failures without matching the text.
  EXPECT_TRUE(hang.error().is(ErrorKind::TimedOut));
  auto after = call(connections, "echo", {{"message", "fresh"}});
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->text, "fresh");
}

TEST(McpStdio, FailuresOfACall) {
  auto connections = connect_one(stand_in());
  ASSERT_EQ(connections.servers().size(), 1u);

  // A line past the bound fails the call; the connection goes on.
  auto huge = call(connections, "huge");
  ASSERT_FALSE(huge);
  // The client adds the server's name to the reader's own `a line longer than 16 MiB` text.
  EXPECT_EQ(huge.error().message(), "the MCP server `s` sent a line longer than 16 MiB");
  auto again = call(connections, "echo", {{"message", "still here"}});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->text, "still here");

  // Runs last, since the server exits and the connection cannot serve again.
  auto died = call(connections, "die");
  ASSERT_FALSE(died);
  EXPECT_EQ(died.error().message(), "the server closed the connection");
}

TEST(McpStdio, AServerThatStopsReadingCannotBlockTheWrite) {
  auto connections = connect_one(stand_in("deaf"), short_limit());
  ASSERT_EQ(connections.servers().size(), 1u);
  // 4 << 20 is 4194304 bytes, enough to fill the pipe to a server that stops reading; the call
  // must still end with a timeout at the 3-second limit and not block in the write.
  auto result = call(connections, "echo", {{"message", std::string(4 << 20, 'a')}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "the server did not answer `tools/call` in time");
}

// Both are set in this test process's own environment: the child must see LANG, which is on the
// allow-list, but not the other variable.
TEST(McpStdio, EnvironmentIsTheAllowListAndTheServersOwn) {
  ::setenv("BRENVIK_MCP_TEST_SECRET", "do not pass", 1);
  ::setenv("LANG", "C.UTF-8", 1);
  auto config = stand_in();
  // config.env entries override inherited ones: this PATH replaces the test process's own.
  config.env = {{"EXTRA", "1"}, {"PATH", "/opt/nowhere:/usr/bin"}};
  auto connections = connect_one(config);
  ASSERT_EQ(connections.servers().size(), 1u);
  auto result = call(connections, "env");
  ASSERT_TRUE(result) << result.error().message();
  // The `env` tool returns the child's environment as a JSON object in its text.
  auto env = parse_json(result->text).value();
  EXPECT_EQ(env["PATH"], "/opt/nowhere:/usr/bin");
  EXPECT_EQ(env["EXTRA"], "1");
  EXPECT_EQ(env["LANG"], "C.UTF-8");
  EXPECT_FALSE(env.contains("BRENVIK_MCP_TEST_SECRET"));
  for (const auto& [name, value] : env.items()) {
    // Every name the child has must be EXTRA, PATH or one of those listed, so any other inherited
    // variable fails the test.
    bool allowed = name == "EXTRA" || name == "PATH" || name == "HOME" || name == "LANG" ||
                   name == "LC_ALL" || name == "TZ" || name == "SystemRoot" || name == "TEMP" ||
                   name == "TMP" || name == "LC_CTYPE";  // Python sets LC_CTYPE itself
    EXPECT_TRUE(allowed) << name;
  }
  ::unsetenv("BRENVIK_MCP_TEST_SECRET");
}

TEST(McpStdio, ServersThatCannotConnectAreLeftOut) {
  McpServerConfig missing;
  missing.command = "/nonexistent/server";
  auto error = McpClient::connect("gone", missing);
  ASSERT_FALSE(error);
  // The text ends with the operating system's message for the failed start.
  EXPECT_EQ(error.error().message(),
            "cannot start MCP server `gone` (/nonexistent/server): No such file or directory");

  // Only `b` is left: `a-first` cannot start, `Caps` and `c_` are names valid_mcp_server_name
  // rejects (uppercase, trailing underscore), and `d` never answers initialize within the limit.
  auto connections = connect_mcp_servers({{"a-first", missing},
                                          {"b", stand_in()},
                                          {"Caps", stand_in()},
                                          {"c_", stand_in()},
                                          {"d", stand_in("hung")}},
                                         {}, short_limit());
  ASSERT_EQ(connections.servers().size(), 1u);
  EXPECT_EQ(connections.servers()[0]->name(), "b");
}

TEST(McpStdio, DroppingTheConnectionsEndsTheServer) {
  long pid = 0;
  {
    auto connections = connect_one(stand_in());
    auto result = call(connections, "pid");
    ASSERT_TRUE(result) << result.error().message();
    pid = std::stol(result->text);
    // kill with signal 0 sends nothing and only checks that the process exists.
    EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), 0);
  }
  // ESRCH after the scope shows the child was both ended and reaped, since a child not yet reaped
  // would still answer 0.
  EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// What a process that ends without unwinding does first: its servers go, and the clients that
// are still held fail their requests and reap their children when dropped.
TEST(McpStdio, KillingEveryServerStopsThemAll) {
  std::vector<pid_t> pids;
  {
    auto connections = connect_mcp_servers({{"a", stand_in()}, {"b", stand_in()}});
    ASSERT_EQ(connections.servers().size(), 2u);
    for (const char* server : {"a", "b"}) {
      auto result = McpClient::call_tool(connections, std::string("mcp__") + server + "__pid",
                                         JsonValue::object(), {});
      ASSERT_TRUE(result) << result.error().message();
      pids.push_back(static_cast<pid_t>(std::stol(result->text)));
    }
    // The clients are still held here, yet every call to them must fail; they reap their children
    // when dropped at the end of the scope.
    kill_mcp_servers();
    for (const char* server : {"a", "b"})
      EXPECT_FALSE(McpClient::call_tool(connections, std::string("mcp__") + server + "__echo",
                                        JsonValue::object(), {}))
          << server;
  }
  for (pid_t pid : pids) {
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
  }
  kill_mcp_servers();  // none is left: nothing happens
}

// Waits (without a time limit of its own) until the stand-in has taken the call.
void wait_for_file(const std::filesystem::path& path) {
  // Polls every millisecond; the test runner's own timeout is the only limit if the file never
  // appears.
  while (!std::filesystem::exists(path))
    std::this_thread::sleep_for(1ms);
}

TEST(McpStdio, CancelEndsACallAndAWaitForTheLock) {
  // The process id in the directory name keeps concurrent runs from sharing the signal file.
  auto dir = std::filesystem::temp_directory_path() / ("mcp-cancel-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto config = stand_in();
  // STAND_IN_SIGNAL names the file the server creates when it takes the `touch` call, which tells
  // the test the first call is under way.
  config.env = {{"STAND_IN_SIGNAL", (dir / "called").string()}};
  auto connections = connect_one(config);
  ASSERT_EQ(connections.servers().size(), 1u);

  std::stop_source first_stop;
  std::stop_source second_stop;
  Result<McpToolResult> first = fail("not run");
  Result<McpToolResult> second = fail("not run");
  {
    // The first call holds the connection's lock while `touch` stays unanswered, until first_stop
    // ends it.
    std::jthread holder([&] { first = call(connections, "touch", {}, first_stop.get_token()); });
    wait_for_file(dir / "called");
    // The server is busy with the first call: the second waits for its lock until cancelled.
    std::jthread waiter([&] {
      second = call(connections, "echo", {{"message", "x"}}, second_stop.get_token());
    });
    // The stop may come before or after the waiter reaches the lock; either way the second call
    // must end as cancelled.
    second_stop.request_stop();
    waiter.join();
    // The holder thread is joined by the jthread destructor at the end of the block, after this
    // stop.
    first_stop.request_stop();
  }
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "cancelled");
  EXPECT_TRUE(second.error().is(ErrorKind::Cancelled));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "cancelled");
  // The connection still serves; the abandoned reply is skipped.
  auto after = call(connections, "echo", {{"message", "y"}});
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->text, "y");
  std::filesystem::remove_all(dir);
}

TEST(McpStdio, ACallWhoseTokenIsAlreadySetIsNeverSent) {
  auto dir = std::filesystem::temp_directory_path() / ("mcp-unsent-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto config = stand_in();
  config.env = {{"STAND_IN_SIGNAL", (dir / "called").string()}};
  auto connections = connect_one(config);
  ASSERT_EQ(connections.servers().size(), 1u);

  std::stop_source stopped;
  // The token is stopped before the call, so the call must end before anything is written to the
  // server.
  stopped.request_stop();
  auto result = call(connections, "touch", {}, stopped.get_token());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "cancelled");
  // The server answers in order: had the call gone out, the file would exist by now.
  auto after = call(connections, "echo", {{"message", "y"}});
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_FALSE(std::filesystem::exists(dir / "called"));
  std::filesystem::remove_all(dir);
}

TEST(McpStdio, CancelEndsConnecting) {
  std::stop_source stop;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);  // whenever it comes, the connect ends with it
    stop.request_stop();
  });
  // Server `a` hangs on initialize, so the cancel comes while connecting; the empty result shows
  // that `b` is not kept either.
  auto connections =
      connect_mcp_servers({{"a", stand_in("hung")}, {"b", stand_in()}}, stop.get_token());
  EXPECT_TRUE(connections.empty());

  std::stop_source stopped;
  stopped.request_stop();
  // With the token stopped beforehand, connect must return Cancelled without waiting on the
  // server.
  auto client = McpClient::connect("s", stand_in("hung"), stopped.get_token());
  ASSERT_FALSE(client);
  EXPECT_TRUE(client.error().is(ErrorKind::Cancelled));
}

TEST(McpStdio, CallsToOneServerFromManyThreads) {
  auto connections = connect_one(stand_in());
  ASSERT_EQ(connections.servers().size(), 1u);
  // Eight threads share one connection; each must get back its own message, so replies must reach
  // the caller whose request they answer.
  std::vector<Result<McpToolResult>> results(8, fail("not run"));
  {
    // The jthreads join at the end of this block, before the results are read.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < results.size(); ++i)
      threads.emplace_back([&, i] {
        results[i] = call(connections, "echo", {{"message", std::to_string(i)}});
      });
  }
  for (size_t i = 0; i < results.size(); ++i) {
    ASSERT_TRUE(results[i]) << results[i].error().message();
    EXPECT_EQ(results[i]->text, std::to_string(i));
  }
}

}  // namespace
}  // namespace brenvik
