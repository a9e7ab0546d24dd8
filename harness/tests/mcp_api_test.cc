// The MCP server methods through `brenvik-harness api` on temporary data homes, against the
// reference server from the npm registry (over standard input and output and over streamable HTTP
// on 127.0.0.1) and the scripted stand-in server; and the servers of session runs, which start
// once the message is recorded and are kept for the session's later runs.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/device_key.h"
#include "core/mcp/mcp_client.h"
#include "core/mcp/tests/everything_server.h"
#include "harness/tests/api_process.h"
#include "harness/tests/files.h"
#include "store/ledger_reads.h"

namespace brenvik::harness_test {
namespace {

const std::string kStandIn = BRENVIK_SOURCE_DIR "/core/mcp/tests/stand_in_server.py";
const std::vector<std::string> kStandInTools = {"echo", "read__file", "mixed", "fail", "env",
                                                "pid",  "die",        "hang",  "huge", "touch"};

// The stand-in server as an mcp.add command; `marker` is an ignored argument to find it by.
json stand_in(const std::string& scenario, const std::string& marker = "") {
  json command = {"python3", kStandIn, scenario};
  if (!marker.empty())
    command.push_back(marker);
  return command;
}

// A file of /proc; empty when its process ends while it is read (the read then fails with ESRCH,
// which reading through an iterator would throw).
std::string proc_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The processes whose command line holds `marker` and that still run (zombies do not count).
// Processes come and go while the list is read: one that ends meanwhile is passed over.
std::vector<pid_t> processes_with(const std::string& marker) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto& entry = *it;
    std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos)
      continue;
    std::string cmdline = proc_text(entry.path() / "cmdline");
    std::string stat = proc_text(entry.path() / "stat");
    size_t state = stat.rfind(')');
    bool zombie = state != std::string::npos && state + 2 < stat.size() && stat[state + 2] == 'Z';
    if (!zombie && cmdline.find(marker) != std::string::npos)
      found.push_back(static_cast<pid_t>(std::stol(pid)));
  }
  return found;
}

bool process_with(const std::string& marker) {
  return !processes_with(marker).empty();
}

// A killed process takes a moment to go, longer on a busy machine.
bool gone_soon(const std::string& marker) {
  for (int i = 0; i < 200; ++i) {
    if (!process_with(marker))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

class McpApi : public ::testing::Test {
 protected:
  McpApi() { std::filesystem::create_directories(home()); }

  std::filesystem::path home() const { return m_tmp.path() / "home"; }
  std::string config_text() const { return read_text(home() / "config.json"); }
  json config() const { return json::parse(config_text()); }
  std::string marker(const std::string& what) const {
    return "marker-" + what + "-" + m_tmp.path().filename().string();
  }

  std::vector<StoredEvent> events_of(const std::string& kind) {
    auto store = app::open_store_with_device_key(home());
    if (!store)
      throw std::runtime_error(store.error().message());
    auto events = events_of_kind(*store, kind);
    if (!events)
      throw std::runtime_error(events.error().message());
    return *events;
  }

  TempFolder m_tmp;
};

json ledger_of(ApiProcess& api) {
  return api.result("status")["ledger"];
}

json exec_rows(const std::vector<std::string>& tools) {
  std::vector<std::string> sorted = tools;
  std::sort(sorted.begin(), sorted.end());
  json rows = json::array();
  for (const std::string& tool : sorted)
    rows.push_back({{"changed", false}, {"risk", "exec"}, {"tool", tool}});
  return rows;
}

TEST_F(McpApi, AddedServersAnswerTheirToolsAndAreListedByName) {
  testing::EverythingHttp http;
  std::vector<std::string> everything;
  {
    auto client = McpClient::connect("everything", testing::everything_stdio());
    ASSERT_TRUE(client) << client.error().message();
    for (const McpTool& tool : client->tools())
      everything.push_back(tool.name);
  }
  ASSERT_FALSE(everything.empty());

  ApiProcess api(home().string());
  json before = ledger_of(api);
  json stdio_command = {"node", testing::kEverything, "stdio"};
  EXPECT_EQ(api.result("mcp.add", {{"command", stdio_command}, {"name", "zeta"}}),
            (json{{"tools", everything}}));
  EXPECT_EQ(api.result("mcp.add", {{"command", json::array({http.url()})}, {"name", "web"}}),
            (json{{"tools", everything}}));
  EXPECT_EQ(api.result("mcp.add", {{"command", stand_in("plain")}, {"name", "a-1_b"}}),
            (json{{"tools", kStandInTools}}));
  // First sightings record nothing.
  EXPECT_EQ(ledger_of(api), before);

  std::string text = config_text();
  EXPECT_LT(text.find("\"a-1_b\""), text.find("\"web\""));
  EXPECT_LT(text.find("\"web\""), text.find("\"zeta\""));
  json servers = config()["mcp_servers"];
  EXPECT_EQ(servers["zeta"]["command"], "node");
  EXPECT_EQ(servers["zeta"]["args"], (json{testing::kEverything, "stdio"}));
  EXPECT_EQ(servers["web"]["url"], http.url());

  EXPECT_EQ(api.result("mcp.list"),
            (json{{{"command", "python3 " + kStandIn + " plain"},
                   {"name", "a-1_b"},
                   {"tools", exec_rows(kStandInTools)}},
                  {{"command", http.url()}, {"name", "web"}, {"tools", exec_rows(everything)}},
                  {{"command", "node " + testing::kEverything + " stdio"},
                   {"name", "zeta"},
                   {"tools", exec_rows(everything)}}}));
  EXPECT_EQ(api.finish(), 0);
}

TEST_F(McpApi, TheSameNameReplacesAndAChangedToolShowsAndIsRecorded) {
  ApiProcess api(home().string());
  ASSERT_EQ(api.result("mcp.add", {{"command", stand_in("plain")}, {"name", "s"}}),
            (json{{"tools", kStandInTools}}));
  EXPECT_EQ(api.result("mcp.trust", {{"risk", "read"}, {"server", "s"}, {"tool", "echo"}}),
            (json{{"ok", true}}));
  EXPECT_EQ(api.result("mcp.trust", {{"risk", "network"}, {"server", "s"}, {"tool", "mixed"}}),
            (json{{"ok", true}}));
  json before = ledger_of(api);

  // The same tools again keep their risk; a changed echo goes back to exec, marked.
  ASSERT_EQ(api.result("mcp.add", {{"command", stand_in("changed")}, {"name", "s"}}),
            (json{{"tools", kStandInTools}}));
  EXPECT_EQ(ledger_of(api)["events"], before["events"].get<int64_t>() + 1);
  EXPECT_EQ(config()["mcp_servers"]["s"]["args"], (json{kStandIn, "changed"}));
  json list = api.result("mcp.list");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["command"], "python3 " + kStandIn + " changed");
  for (const json& row : list[0]["tools"]) {
    SCOPED_TRACE(row.dump());
    std::string tool = row["tool"];
    EXPECT_EQ(row["changed"], tool == "echo");
    EXPECT_EQ(row["risk"], tool == "mixed" ? "network" : "exec");
  }
  // Trusting it again clears the mark.
  EXPECT_EQ(
      api.result("mcp.trust", {{"risk", "write_reversible"}, {"server", "s"}, {"tool", "echo"}}),
      (json{{"ok", true}}));
  json rows = api.result("mcp.list")[0]["tools"];
  auto echo =
      std::find_if(rows.begin(), rows.end(), [](const json& r) { return r["tool"] == "echo"; });
  ASSERT_NE(echo, rows.end());
  EXPECT_EQ(*echo, (json{{"changed", false}, {"risk", "write_reversible"}, {"tool", "echo"}}));
  EXPECT_EQ(api.finish(), 0);

  std::vector<StoredEvent> changed = events_of("mcp.tool_changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].actor, "system");
  EXPECT_EQ(events_of("mcp.tool_trusted").size(), 3u);
  for (const StoredEvent& event : events_of("mcp.tool_trusted"))
    EXPECT_EQ(event.actor, "human");
}

// A server that fails, and one that never ends on its own: neither leaves a process behind, and
// config.json keeps what it held.
TEST_F(McpApi, ConnectionsAreClosedOnEveryPath) {
  ApiProcess api(home().string());
  ASSERT_EQ(api.result("mcp.add", {{"command", stand_in("plain")}, {"name", "kept"}}),
            (json{{"tools", kStandInTools}}));
  std::string kept = config_text();
  json before = ledger_of(api);

  std::string deaf = marker("deaf");
  EXPECT_EQ(api.result("mcp.add", {{"command", stand_in("deaf", deaf)}, {"name", "deaf"}}),
            (json{{"tools", kStandInTools}}));
  EXPECT_TRUE(gone_soon(deaf));
  ASSERT_EQ(api.result("mcp.remove", {{"name", "deaf"}}), (json{{"ok", true}}));
  EXPECT_EQ(config_text(), kept);

  std::string stubborn = marker("stubborn");
  EXPECT_EQ(api.error("mcp.add", {{"command", stand_in("stubborn", stubborn)}, {"name", "st"}}),
            "not today");
  EXPECT_TRUE(gone_soon(stubborn));

  std::string missing = api.error(
      "mcp.add", {{"command", json::array({"brenvik-no-such-program", "-x"})}, {"name", "x"}});
  EXPECT_TRUE(missing.starts_with("cannot start MCP server `x` (brenvik-no-such-program)"))
      << missing;
  // An address followed by another word is a program named like the address.
  std::string address = "https://127.0.0.1:1/mcp";
  std::string not_a_program =
      api.error("mcp.add", {{"command", json::array({address, "more"})}, {"name", "y"}});
  EXPECT_TRUE(not_a_program.starts_with("cannot start MCP server `y` (" + address + ")"))
      << not_a_program;
  // Nothing answers at this address.
  EXPECT_NE(
      api.error("mcp.add", {{"command", json::array({"http://127.0.0.1:1/mcp"})}, {"name", "z"}}),
      "(no error)");

  EXPECT_EQ(config_text(), kept);
  EXPECT_EQ(ledger_of(api), before);
  EXPECT_EQ(api.finish(), 0);
}

// Each method's parameters, malformed in each way, and the exact text; nothing starts, and
// neither the ledger nor config.json moves.
TEST_F(McpApi, MalformedParamsGiveTheirTextsAndChangeNothing) {
  std::filesystem::path started = m_tmp.path() / "started";
  json touch = json::array({"touch", started.string()});
  ApiProcess api(home().string());
  ASSERT_EQ(api.result("mcp.add", {{"command", stand_in("plain")}, {"name", "s"}}),
            (json{{"tools", kStandInTools}}));
  std::string kept = config_text();
  json before = ledger_of(api);
  struct Case {
    const char* method;
    json args;
    const char* error;
  };
  const json no_object[] = {json(), json::array({"command", "name"}), json(5), json("name"),
                            json::object()};
  for (const json& args : no_object) {
    SCOPED_TRACE(args.dump());
    const Case cases[] = {
        {"mcp.add", args, "missing `command`"},
        {"mcp.remove", args, "missing `name`"},
        {"mcp.trust", args, "missing `risk`"},
    };
    for (const Case& c : cases)
      EXPECT_EQ(api.error(c.method, c.args), c.error) << c.method;
  }
  const std::string bad_name = "server names use lowercase letters, digits, - and _";
  const std::string bad_risk = "risk must be read, write_reversible, network or exec";
  const Case cases[] = {
      {"mcp.add", {{"command", nullptr}, {"name", "a"}}, "missing `command`"},
      {"mcp.add", {{"command", json::array()}, {"name", "a"}}, "missing `command`"},
      {"mcp.add", {{"command", "touch x"}, {"name", "a"}}, "missing `command`"},
      {"mcp.add", {{"command", {"touch", 1}}, {"name", "a"}}, "missing `command`"},
      {"mcp.add", {{"command", {{"touch"}}}, {"name", "a"}}, "missing `command`"},
      {"mcp.add", {{"command", {{"a", "touch"}}}}, "missing `command`"},
      {"mcp.add", {{"command", touch}}, "missing `name`"},
      {"mcp.add", {{"command", touch}, {"name", nullptr}}, "missing `name`"},
      {"mcp.add", {{"command", touch}, {"name", 7}}, "missing `name`"},
      {"mcp.add", {{"command", touch}, {"name", json::array({"a"})}}, "missing `name`"},
      {"mcp.add", {{"command", touch}, {"name", "Bad"}}, bad_name.c_str()},
      {"mcp.add", {{"command", touch}, {"name", "a__b"}}, bad_name.c_str()},
      {"mcp.add", {{"command", touch}, {"name", "x_"}}, bad_name.c_str()},
      {"mcp.add", {{"command", touch}, {"name", "a b"}}, bad_name.c_str()},
      {"mcp.add", {{"command", touch}, {"name", ""}}, bad_name.c_str()},
      {"mcp.add", {{"command", touch}, {"name", "café"}}, bad_name.c_str()},
      {"mcp.remove", {{"name", nullptr}}, "missing `name`"},
      {"mcp.remove", {{"name", true}}, "missing `name`"},
      {"mcp.remove", {{"name", "x"}}, "no server named `x`"},
      {"mcp.remove", {{"name", "S"}}, "no server named `S`"},
      {"mcp.remove", {{"name", ""}}, "no server named ``"},
      {"mcp.trust", {{"risk", nullptr}}, "missing `risk`"},
      {"mcp.trust", {{"risk", 1}, {"server", "s"}, {"tool", "echo"}}, "missing `risk`"},
      {"mcp.trust", {{"risk", "write_irreversible"}}, bad_risk.c_str()},
      {"mcp.trust", {{"risk", "Read"}, {"server", "s"}, {"tool", "echo"}}, bad_risk.c_str()},
      {"mcp.trust", {{"risk", ""}, {"server", "s"}, {"tool", "echo"}}, bad_risk.c_str()},
      {"mcp.trust", {{"risk", "read"}}, "missing `server`"},
      {"mcp.trust", {{"risk", "read"}, {"server", 1}, {"tool", "echo"}}, "missing `server`"},
      {"mcp.trust", {{"risk", "read"}, {"server", "s"}}, "missing `tool`"},
      {"mcp.trust", {{"risk", "read"}, {"server", "s"}, {"tool", nullptr}}, "missing `tool`"},
      {"mcp.trust",
       {{"risk", "exec"}, {"server", "s"}, {"tool", "nope"}},
       "not found: MCP tool s/nope (it must have been seen once)"},
      {"mcp.trust",
       {{"risk", "exec"}, {"server", "other"}, {"tool", "echo"}},
       "not found: MCP tool other/echo (it must have been seen once)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(api.error(c.method, c.args), c.error) << c.method << " " << c.args.dump();
  EXPECT_FALSE(std::filesystem::exists(started));
  EXPECT_EQ(config_text(), kept);
  EXPECT_EQ(ledger_of(api), before);
  EXPECT_EQ(api.finish(), 0);
}

TEST_F(McpApi, ListShowsConfiguredServersOnlyAndRemovalKeepsTrustRows) {
  std::ofstream(home() / "config.json") << R"({"mcp_servers": {
    "bare": {"command": "brenvik-never-started"},
    "spaced": {"command": "tool", "args": ["a b", ""]}
  }})";
  ApiProcess api(home().string());
  EXPECT_EQ(
      api.result("mcp.list"),
      (json{{{"command", "brenvik-never-started "}, {"name", "bare"}, {"tools", json::array()}},
            {{"command", "tool a b "}, {"name", "spaced"}, {"tools", json::array()}}}));
  ASSERT_EQ(api.result("mcp.add", {{"command", stand_in("plain")}, {"name", "s"}}),
            (json{{"tools", kStandInTools}}));
  EXPECT_EQ(api.result("mcp.list").size(), 3u);
  EXPECT_EQ(api.result("mcp.remove", {{"name", "s"}}), (json{{"ok", true}}));
  EXPECT_EQ(api.result("mcp.remove", {{"name", "bare"}}), (json{{"ok", true}}));
  EXPECT_EQ(api.error("mcp.remove", {{"name", "s"}}), "no server named `s`");
  EXPECT_EQ(api.result("mcp.list"),
            (json{{{"command", "tool a b "}, {"name", "spaced"}, {"tools", json::array()}}}));
  EXPECT_EQ(config()["mcp_servers"],
            (json{{"spaced", {{"args", {"a b", ""}}, {"command", "tool"}}}}));
  // The removed server's tools are still known to the store.
  EXPECT_EQ(api.result("mcp.trust", {{"risk", "read"}, {"server", "s"}, {"tool", "echo"}}),
            (json{{"ok", true}}));
  EXPECT_EQ(api.finish(), 0);
}

// Servers added at once are all kept: each change of config.json is made under one lock.
TEST_F(McpApi, ServersAddedAtOnceAreAllKept) {
  ApiProcess api(home().string());
  constexpr int kServers = 6;
  for (int i = 0; i < kServers; ++i) {
    json line = {{"id", "add" + std::to_string(i)},
                 {"cmd", "mcp.add"},
                 {"args", {{"command", stand_in("plain")}, {"name", "s" + std::to_string(i)}}}};
    api.write_line(line.dump());
  }
  for (int i = 0; i < kServers; ++i) {
    auto reply = api.wait_for(
        [&](const json& l) { return l.contains("id") && l["id"] == "add" + std::to_string(i); });
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["result"], (json{{"tools", kStandInTools}})) << reply->dump();
  }
  EXPECT_EQ(config()["mcp_servers"].size(), size_t{kServers});
  EXPECT_EQ(api.result("mcp.list").size(), size_t{kServers});
  EXPECT_EQ(api.finish(), 0);
}

// Runs of one session with a server configured in config.json, the mock answering at once.
class McpRun : public McpApi {
 protected:
  using Clock = std::chrono::steady_clock;

  McpRun() { std::filesystem::create_directories(workspace()); }

  std::filesystem::path workspace() const { return m_tmp.path() / "work"; }

  void configure(const json& servers) {
    std::ofstream(home() / "config.json", std::ios::trunc)
        << json{{"provider", "mock"}, {"model", "demo"}, {"mcp_servers", servers}}.dump();
  }
  std::vector<std::string> api_options(const json& steps = json::array({{{"text", "done"}}})) {
    std::filesystem::path script = m_tmp.path() / "script.json";
    std::ofstream(script, std::ios::trunc) << steps.dump();
    return {"--script", script.string(), "--pause-ms", "0"};
  }
  json new_session(ApiProcess& api) {
    return api.result("session.new", {{"workspace", workspace().string()}, {"mode", "ask"}})["id"];
  }

  struct Sent {
    Clock::duration to_message{};  // send -> the "ledger" event of msg.user
    Clock::duration to_end{};      // send -> the "run" event
    json outcome;
  };
  // Sends a message and waits for its run to end; `round` counts the messages sent before.
  Sent send(ApiProcess& api, const json& session, int round) {
    Sent sent;
    auto start = Clock::now();
    EXPECT_EQ(api.result("send", {{"session", session}, {"text", "hello"}}),
              (json{{"started", true}}));
    int users = 0;
    auto user = api.wait_event("ledger", [&](const json& p) {
      return p["session"] == session && p["kind"] == "msg.user" && users++ == round;
    });
    sent.to_message = Clock::now() - start;
    EXPECT_TRUE(user);
    int ends = 0;
    auto ended = api.wait_event(
        "run", [&](const json& p) { return p["session"] == session && ends++ == round; });
    sent.to_end = Clock::now() - start;
    EXPECT_TRUE(ended);
    if (ended)
      sent.outcome = (*ended)["payload"].value("outcome", json());
    return sent;
  }
};

// The stand-in waits 5 s before it answers initialize: only the first run waits for it, and
// the user's message never does.
TEST_F(McpRun, TheMessageComesFirstAndLaterRunsDoNotStartTheServerAgain) {
  const auto server_start = std::chrono::milliseconds(5000);
  std::string slow = marker("slow");
  configure({{"slow", {{"command", "python3"}, {"args", {kStandIn, "slow", slow}}}}});
  ApiProcess api(home().string(), api_options());
  json session = new_session(api);
  EXPECT_FALSE(process_with(slow));  // nothing starts before a run needs it

  Sent first = send(api, session, 0);
  EXPECT_EQ(first.outcome, "Done");
  EXPECT_LT(first.to_message, server_start);
  EXPECT_GE(first.to_end, server_start);  // the run itself did wait for its server
  std::vector<pid_t> started = processes_with(slow);
  ASSERT_EQ(started.size(), 1u);

  for (int round = 1; round < 3; ++round) {
    SCOPED_TRACE(round);
    Sent later = send(api, session, round);
    EXPECT_EQ(later.outcome, "Done");
    EXPECT_LT(later.to_end, server_start);
    EXPECT_EQ(processes_with(slow), started);
  }
  EXPECT_EQ(api.finish(), 0);
  // Closing the core stopped it.
  EXPECT_FALSE(process_with(slow));
}

// The model's call of a tool of server `s`.
json call_of(const std::string& tool) {
  return {{"name", "mcp__s__" + tool}, {"input", json::object()}};
}

// Approves the next `count` approvals (counted from `seen`, the approvals already met).
void approve(ApiProcess& api, int& seen, int count) {
  for (int i = 0; i < count; ++i, ++seen) {
    int at = 0;
    auto approval = api.wait_event("approval", [&](const json&) { return at++ == seen; });
    ASSERT_TRUE(approval) << "approval " << seen;
    EXPECT_EQ(api.result("decide", {{"request_hash", (*approval)["payload"]["request_hash"]},
                                    {"approve", true}}),
              (json{{"recorded", true}}));
  }
}

// The texts of the session's "tool.finished" notices so far, in order.
std::vector<std::string> finished_calls(ApiProcess& api, const json& session) {
  std::vector<std::string> texts;
  for (const json& line : api.lines())
    if (line.contains("event") && line["event"] == "ledger" &&
        line["payload"]["session"] == session && line["payload"]["kind"] == "tool.finished")
      texts.push_back(line["payload"]["text"]);
  return texts;
}

// The process id that a finished `pid` call answered, or -1.
long answered_pid(const std::string& text) {
  size_t end = text.find_last_of("0123456789");
  if (!text.starts_with("    done") || end == std::string::npos)
    return -1;
  size_t start = text.find_last_not_of("0123456789", end);
  return std::stol(text.substr(start + 1, end - start));
}

// Each run asks the server for its process id, then calls a tool that wedges it: the wedged
// server serves out its run and is stopped, and the next run's call is answered by a fresh one.
TEST_F(McpRun, AServerThatStopsAnsweringIsStartedAfreshForTheNextRun) {
  std::string wedging = marker("wedging");
  configure({{"s", {{"command", "python3"}, {"args", {kStandIn, "wedging", wedging}}}}});
  std::vector<std::string> options = api_options(
      json::array({{{"tools", {call_of("pid"), call_of("wedge")}}}, {{"text", "done"}}}));
  options.insert(options.end(), {"--mcp-limit-ms", "5000"});
  ApiProcess api(home().string(), options);
  json session = new_session(api);
  int approvals = 0;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(api.result("send", {{"session", session}, {"text", "go"}}),
              (json{{"started", true}}));
    approve(api, approvals, 2);
    int ends = 0;
    auto ended = api.wait_event(
        "run", [&](const json& p) { return p["session"] == session && ends++ == round; });
    ASSERT_TRUE(ended);
    EXPECT_EQ((*ended)["payload"]["outcome"], "Done");
  }
  std::vector<std::string> finished = finished_calls(api, session);
  ASSERT_EQ(finished.size(), 4u);
  long first = answered_pid(finished[0]);
  EXPECT_GT(first, 0) << finished[0];
  EXPECT_NE(finished[1].find("the server did not answer `tools/call` in time"), std::string::npos)
      << finished[1];
  long second = answered_pid(finished[2]);
  EXPECT_GT(second, 0) << finished[2];
  EXPECT_NE(second, first);
  EXPECT_EQ(api.finish(), 0);
  EXPECT_FALSE(process_with(wedging));
}

// A server whose entry is removed or replaced stops at once, though the session that keeps it
// does not run again; a run that holds it keeps it until the run ends.
TEST_F(McpRun, ARemovedOrReplacedServerStopsAtOnceUnlessARunHoldsIt) {
  configure(json::object());
  ApiProcess api(home().string(),
                 api_options(json::array({{{"tools", {call_of("pid")}}}, {{"text", "done"}}})));
  json session = new_session(api);
  int approvals = 0;
  int runs = 0;
  auto run_once = [&] {
    EXPECT_EQ(api.result("send", {{"session", session}, {"text", "go"}}),
              (json{{"started", true}}));
    approve(api, approvals, 1);
    int ends = 0;
    EXPECT_TRUE(api.wait_event(
        "run", [&](const json& p) { return p["session"] == session && ends++ == runs; }));
    ++runs;
  };
  const char* changes[] = {"mcp.remove", "mcp.add"};
  for (const char* change : changes) {
    SCOPED_TRACE(change);
    std::string kept = marker(std::string("kept-") + change);
    ASSERT_EQ(api.result("mcp.add", {{"command", stand_in("plain", kept)}, {"name", "s"}}),
              (json{{"tools", kStandInTools}}));
    run_once();
    ASSERT_EQ(processes_with(kept).size(), 1u);
    if (std::string(change) == "mcp.remove")
      EXPECT_EQ(api.result("mcp.remove", {{"name", "s"}}), (json{{"ok", true}}));
    else
      EXPECT_EQ(api.result("mcp.add", {{"command", stand_in("plain")}, {"name", "s"}}),
                (json{{"tools", kStandInTools}}));
    EXPECT_TRUE(gone_soon(kept));
  }

  // Removed while a run waits to call it: the call is still answered, then the server stops.
  std::string held = marker("held");
  ASSERT_EQ(api.result("mcp.add", {{"command", stand_in("plain", held)}, {"name", "s"}}),
            (json{{"tools", kStandInTools}}));
  EXPECT_EQ(api.result("send", {{"session", session}, {"text", "go"}}), (json{{"started", true}}));
  int at = 0;
  ASSERT_TRUE(api.wait_event("approval", [&](const json&) { return at++ == approvals; }));
  std::vector<pid_t> holding = processes_with(held);
  ASSERT_EQ(holding.size(), 1u);
  EXPECT_EQ(api.result("mcp.remove", {{"name", "s"}}), (json{{"ok", true}}));
  EXPECT_EQ(processes_with(held), holding);
  approve(api, approvals, 1);
  int ends = 0;
  ASSERT_TRUE(api.wait_event(
      "run", [&](const json& p) { return p["session"] == session && ends++ == runs; }));
  std::vector<std::string> finished = finished_calls(api, session);
  ASSERT_FALSE(finished.empty());
  EXPECT_EQ(answered_pid(finished.back()), holding[0]);
  EXPECT_TRUE(gone_soon(held));
  EXPECT_EQ(api.result("verify")["ok"], true);
  EXPECT_EQ(api.finish(), 0);
}

// A server that does not end when its input does still dies with a core that is killed.
TEST_F(McpRun, KeptServersDieWithAKilledCore) {
  std::string stays = marker("stays");
  configure({{"s", {{"command", "python3"}, {"args", {kStandIn, "stays", stays}}}}});
  {
    ApiProcess api(home().string(), api_options());
    json session = new_session(api);
    EXPECT_EQ(send(api, session, 0).outcome, "Done");
    ASSERT_EQ(processes_with(stays).size(), 1u);
    ::kill(api.pid(), SIGKILL);
    api.finish();
  }
  bool gone = gone_soon(stays);
  for (pid_t left : processes_with(stays))
    ::kill(left, SIGKILL);
  EXPECT_TRUE(gone) << "the server outlived the core";
  ApiProcess again(home().string(), api_options());
  EXPECT_EQ(again.result("verify")["ok"], true);
  EXPECT_EQ(again.finish(), 0);
}

TEST_F(McpRun, ADeadServerStartsAgainAndARemovedOneStopsAtTheNextRun) {
  std::string plain = marker("plain");
  configure({{"s", {{"command", "python3"}, {"args", {kStandIn, "plain", plain}}}}});
  ApiProcess api(home().string(), api_options());
  json session = new_session(api);
  EXPECT_EQ(send(api, session, 0).outcome, "Done");
  std::vector<pid_t> first = processes_with(plain);
  ASSERT_EQ(first.size(), 1u);

  ::kill(first[0], SIGKILL);
  ASSERT_TRUE(gone_soon(plain));
  EXPECT_EQ(send(api, session, 1).outcome, "Done");
  std::vector<pid_t> second = processes_with(plain);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second, first);

  // Removed by hand: it runs on until the session's next run.
  configure(json::object());
  EXPECT_EQ(processes_with(plain), second);
  EXPECT_EQ(send(api, session, 2).outcome, "Done");
  EXPECT_FALSE(process_with(plain));
  EXPECT_EQ(api.result("verify")["ok"], true);
  EXPECT_EQ(api.finish(), 0);
}

}  // namespace
}  // namespace brenvik::harness_test
