// The local request API driven through `brenvik-harness api` on temporary data
// homes.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "harness/tests/api_process.h"

namespace brenvik::harness_test {
namespace {

// Drives the `brenvik-harness api` process through ApiProcess, one JSON request line at a time,
// against a temporary data home and workspace. The Api fixture creates both folders and removes
// model keys and the graph tool path from this test process's environment, so each test runs only
// on the settings it writes itself. configure and use_mock write config.json, which a running
// process picks up on its next request, and script writes the steps given to `--script`. The tests
// cover bad request lines, start-up failure, deferred background threads, method-name matching,
// parameter checks, sessions, event paging, ledger verification, status fields, graph tool
// detection and two processes starting at once.
void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A data home with a "mock" model and its script, and a workspace folder.
class Api : public ::testing::Test {
 protected:
  Api() {
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(workspace());
    for (const char* name :
         {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "BRENVIK_OPENAI_API_KEY", "BRENVIK_GRAPHIFY"})
      ::unsetenv(name);
  }

  std::filesystem::path home() const { return m_tmp.path() / "home"; }
  std::filesystem::path workspace() const { return m_tmp.path() / "work"; }

  // Replaces config.json whole, so keys from an earlier call do not survive; tests call this while
  // a process runs and expect the next request to see the new settings.
  void configure(const json& config) { write_file(home() / "config.json", config.dump()); }
  void use_mock() { configure({{"provider", "mock"}, {"model", "demo"}}); }
  // Always writes to the same script.json, so a second call overwrites the first script.
  std::filesystem::path script(const json& steps) {
    std::filesystem::path path = m_tmp.path() / "script.json";
    write_file(path, steps.dump());
    return path;
  }

  TempFolder m_tmp;
};

// The ledger object from status; comparing it before and after a request shows whether that
// request appended anything.
json ledger_of(ApiProcess& api) {
  return api.result("status")["ledger"];
}

// Six lines that are not usable requests: not JSON, not an object, a non-string `cmd`, no `cmd`, a
// bare string, and truncated JSON. Each gets the same error with a null id. The two valid requests
// follow, one with no id and one whose id is an array that must come back unchanged.
TEST_F(Api, BadLinesReachNoMethodAndEveryReplyComesBeforeTheEnd) {
  ApiProcess api(home().string());
  for (const char* line : {"not json", "[]", "{\"cmd\": 5}", "{\"id\": 1}", "\"status\"", "{"})
    api.write_line(line);
  api.write_line(R"({"cmd": "busy", "args": {"session": "x"}})");
  api.write_line(R"({"id": [1, "a"], "cmd": "nope"})");
  // finish comes before lines, so all eight replies must already be written when the process
  // exits.
  EXPECT_EQ(api.finish(), 0);
  std::vector<json> lines = api.lines();
  ASSERT_EQ(lines.size(), 8u);
  for (size_t i = 0; i < 6; ++i)
    EXPECT_EQ(lines[i], (json{{"error", "bad request line"}, {"id", nullptr}})) << i;
  // Only membership is checked for the last two replies, so their order is left open.
  std::vector<json> rest(lines.begin() + 6, lines.end());
  EXPECT_NE(std::find(rest.begin(), rest.end(), json{{"id", nullptr}, {"result", false}}),
            rest.end());
  EXPECT_NE(std::find(rest.begin(), rest.end(),
                      json{{"error", "unknown method `nope`"}, {"id", json::array({1, "a"})}}),
            rest.end());
}

// An empty brenvik.db with no device.key beside it must stop start-up with exit code 1 and a
// single error line that has no id.
TEST_F(Api, StartUpFailureIsOneErrorLine) {
  write_file(home() / "brenvik.db", "");
  ApiProcess api(home().string());
  EXPECT_EQ(api.finish(), 1);
  std::vector<json> lines = api.lines();
  ASSERT_EQ(lines.size(), 1u);
  std::string db = (home() / "brenvik.db").string(), key = (home() / "device.key").string();
  EXPECT_EQ(lines[0], (json{{"error", db + " exists but its signing key " + key +
                                          " is missing; the ledger cannot be extended without "
                                          "it"}}));
}

// Counts the entries under /proc/<pid>/task, one per thread on Linux; if the folder cannot be read
// it returns the count so far, which is 0 when opening fails.
size_t thread_count(pid_t pid) {
  size_t count = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++count;
  return count;
}

// Start-up opens the store and builds the core, and nothing more runs until the
// first request, which starts the background work whatever its method.
TEST_F(Api, NothingRunsBeforeTheFirstRequest) {
  ApiProcess api(home().string());
  // Waits up to 600 × 50 ms = 30 s for the WAL file as a sign that the store is open, then 300 ms
  // more so that any thread started early would have appeared.
  for (int i = 0; i < 600 && !std::filesystem::exists(home() / "brenvik.db-wal"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(std::filesystem::exists(home() / "device.key"));
  EXPECT_EQ(thread_count(api.pid()), 1u);
  // Even an unknown method counts as the first request and starts the background threads.
  EXPECT_EQ(api.error("nope"), "unknown method `nope`");
  EXPECT_GT(thread_count(api.pid()), 1u);
  json events = api.result("events");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0]["kind"], "ledger.genesis");
  EXPECT_EQ(api.finish(), 0);
}

TEST_F(Api, UnknownNamesAreUnknownWhateverTheirCase) {
  ApiProcess api(home().string());
  // Matching is exact: a different case, a trailing space, an empty name and names not served all
  // give the same unknown-method text.
  for (const char* name : {"Send", "SEND", "send ", "remote.pair", "pair", "head", "", "grant"})
    EXPECT_EQ(api.error(name, {{"session", "s"}, {"text", "t"}}),
              "unknown method `" + std::string(name) + "`");
}

// Each method's parameters, malformed in each way, and the exact text; none
// moves the ledger.
TEST_F(Api, MalformedParamsGiveTheirTextsAndRecordNothing) {
  use_mock();
  ApiProcess api(home().string(), {"--script", script(json::array()).string()});
  json before = ledger_of(api);
  struct Case {
    const char* method;
    json args;
    const char* error;
  };
  // None of these is a JSON object, so each method reports the first parameter it requires as
  // missing.
  const json no_object[] = {json(), json::array({"session"}), json(5), json("session")};
  for (const json& args : no_object) {
    SCOPED_TRACE(args.dump());
    const Case cases[] = {
        {"session.new", args, "missing `workspace`"}, {"session.mode", args, "missing `mode`"},
        {"send", args, "missing `session`"},          {"resume", args, "missing `session`"},
        {"busy", args, "missing `session`"},          {"decide", args, "missing `request_hash`"},
        {"undo", args, "missing `call_id`"},          {"plan", args, "missing `session`"},
        {"level", args, "missing `session`"},         {"usage", args, "missing `session`"},
        {"budget", args, "missing `session`"},
    };
    for (const Case& c : cases)
      EXPECT_EQ(api.error(c.method, c.args), c.error) << c.method;
  }
  // A parameter of the wrong type counts as missing, e.g. `approve` as "true" or 1. The mode is
  // checked before the session is looked up, so "Ask" fails as an unknown mode although "s" is no
  // session, while an empty session id is looked up and fails as not found with nothing after the
  // space.
  const Case cases[] = {
      {"session.new", {{"workspace", 3}}, "missing `workspace`"},
      {"session.new", {{"workspace", nullptr}}, "missing `workspace`"},
      {"session.mode", {{"mode", "ask"}}, "missing `session`"},
      {"session.mode", {{"mode", "Ask"}, {"session", "s"}}, "unknown mode"},
      {"session.mode", {{"mode", json::array({"ask"})}, {"session", "s"}}, "missing `mode`"},
      {"session.mode", {{"mode", "ask"}, {"session", ""}}, "not found: session "},
      {"send", {{"session", 1}, {"text", "t"}}, "missing `session`"},
      {"send", {{"session", "s"}}, "missing `text`"},
      {"send", {{"session", "s"}, {"text", false}}, "missing `text`"},
      {"resume", {{"session", json::object()}}, "missing `session`"},
      {"busy", {{"session", 0}}, "missing `session`"},
      {"decide", {{"request_hash", "h"}}, "missing `approve`"},
      {"decide", {{"request_hash", "h"}, {"approve", "true"}}, "missing `approve`"},
      {"decide", {{"request_hash", "h"}, {"approve", 1}}, "missing `approve`"},
      {"decide", {{"request_hash", 7}, {"approve", true}}, "missing `request_hash`"},
      {"undo", {{"call_id", 7}}, "missing `call_id`"},
      {"plan", {{"session", nullptr}}, "missing `session`"},
      {"usage", {{"session", 1.5}}, "missing `session`"},
      {"budget", {{"session", true}}, "missing `session`"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(api.error(c.method, c.args), c.error) << c.method << " " << c.args.dump();
  // Methods without parameters take anything.
  for (const json& args : no_object)
    for (const char* method : {"sessions", "approvals", "verify", "status", "events"})
      EXPECT_TRUE(api.request(method, args).contains("result")) << method << " " << args.dump();
  // No rejected request may have appended to the ledger.
  EXPECT_EQ(ledger_of(api), before);
  EXPECT_EQ(api.finish(), 0);
}

TEST_F(Api, ChecksThatComeBeforeParametersComeFirst) {
  ApiProcess api(home().string());
  // With no model configured, session.new refuses before reading its parameters.
  EXPECT_EQ(api.error("session.new", json()), "connect a model first");
  write_file(home() / "prices.json", "{ broken");
  // A broken prices.json must give budget an error of its own before the missing session is
  // noticed.
  std::string broken = api.error("budget", json());
  EXPECT_NE(broken, "missing `session`");
  EXPECT_NE(broken, "(no error)");
  EXPECT_EQ(api.finish(), 0);
}

TEST_F(Api, NewSessionsResolveTheirWorkspaceAndMode) {
  configure({{"provider", "mock"}, {"model", "demo"}, {"mode", "autonomous"}});
  std::filesystem::create_directories(workspace() / "inner");
  write_file(workspace() / "file.txt", "x");
  ApiProcess api(home().string());
  std::string file = (workspace() / "file.txt").string();
  std::string missing = (workspace() / "gone").string();
  EXPECT_EQ(api.error("session.new", {{"workspace", file}}), file + " is not a folder");
  EXPECT_EQ(api.error("session.new", {{"workspace", missing}}),
            "the folder " + missing + " does not exist");
  EXPECT_EQ(api.error("session.new", {{"workspace", workspace().string()}, {"mode", "Ask"}}),
            "unknown mode `Ask`");

  // "/" has no last name component, so its title is "session".
  json root = api.result("session.new", {{"workspace", "/"}, {"mode", "read_only"}});
  EXPECT_EQ(root["title"], "session");
  EXPECT_EQ(root["workspace"], "/");
  EXPECT_EQ(root["mode"], "read_only");
  // The trailing slash is dropped and the path made canonical, and a mode that is not a string
  // falls back to the mode in config.json, here "autonomous".
  json slash = api.result("session.new",
                          {{"workspace", (workspace() / "inner").string() + "/"}, {"mode", 3}});
  EXPECT_EQ(slash["title"], "inner");
  EXPECT_EQ(slash["workspace"], std::filesystem::canonical(workspace() / "inner").string());
  EXPECT_EQ(slash["mode"], "autonomous");
  EXPECT_EQ(slash["provider"], "mock");
  EXPECT_EQ(slash["model"], "demo");

  // The config mode is read again on each session.new: an unknown one is an error, and with none
  // set the mode is "ask".
  configure({{"provider", "mock"}, {"model", "demo"}, {"mode", "bold"}});
  EXPECT_EQ(api.error("session.new", {{"workspace", workspace().string()}}), "unknown mode `bold`");
  configure({{"provider", "mock"}, {"model", "demo"}});
  EXPECT_EQ(api.result("session.new", {{"workspace", workspace().string()}})["mode"], "ask");

  json sessions = api.result("sessions", json());
  ASSERT_EQ(sessions.size(), 3u);
  // Three sessions were made and the first, root, is last, so the list runs from newest to oldest.
  EXPECT_EQ(sessions[2]["id"], root["id"]);
  EXPECT_EQ(api.result("session.mode", {{"mode", "ask"}, {"session", root["id"]}}),
            (json{{"ok", true}}));
  // A new session has no plan or level yet, so both come back null, and busy on an unknown or
  // empty id is false rather than an error.
  EXPECT_EQ(api.result("plan", {{"session", root["id"]}}), json());
  EXPECT_EQ(api.result("level", {{"session", root["id"]}}), json());
  EXPECT_EQ(api.result("busy", {{"session", "s_0000000000000000"}}), false);
  EXPECT_EQ(api.result("busy", {{"session", ""}}), false);
  EXPECT_EQ(api.result("plan", {{"session", ""}}), json());
  EXPECT_EQ(api.finish(), 0);
}

TEST_F(Api, EventsAreReadAfterASequenceNumberThatNeverWraps) {
  ApiProcess api(home().string());
  json all = api.result("events", json());
  ASSERT_GE(all.size(), 1u);
  EXPECT_EQ(all[0]["kind"], "ledger.genesis");
  EXPECT_EQ(all[0]["event"], "ledger");
  uint64_t last = all.back()["seq"];
  // An `after` that is a string, negative, fractional, zero or null gives the whole list.
  for (const json& after : {json("3"), json(-1), json(2.5), json(0), json(nullptr)})
    EXPECT_EQ(api.result("events", {{"after", after}}), all) << after.dump();
  // An `after` at or above the last seq gives nothing, including values above the int64 range,
  // which must not wrap round to a negative start.
  for (const json& after : {json(last), json(std::numeric_limits<uint64_t>::max()),
                            json(uint64_t(std::numeric_limits<int64_t>::max()) + 1)})
    EXPECT_EQ(api.result("events", {{"after", after}}), json::array()) << after.dump();
  EXPECT_EQ(api.result("events", {{"session", "s_none"}}), json::array());
  EXPECT_EQ(api.finish(), 0);
}

TEST_F(Api, VerifyReportsABrokenLedgerAsAReply) {
  {
    ApiProcess api(home().string());
    json ok = api.result("verify", json());
    EXPECT_EQ(ok["ok"], true);
    EXPECT_EQ(ok["approvals"], json::array());
    EXPECT_EQ(ok["head"], ledger_of(api)["head"]);
    EXPECT_EQ(api.finish(), 0);
  }
  std::string db = (home() / "brenvik.db").string();
  std::string sql =
      "DROP TRIGGER ledger_no_update; UPDATE ledger SET body = "
      "CAST(replace(CAST(body AS TEXT), 'ed25519', 'ed25518') AS BLOB) "
      "WHERE seq = 1;";
  // The trigger that blocks updates is dropped first, then the signed body of seq 1 is changed so
  // that it no longer matches its signature.
  ASSERT_EQ(std::system(("sqlite3 '" + db + "' \"" + sql + "\"").c_str()), 0);
  ApiProcess api(home().string());
  json broken = api.request("verify", json());
  // A broken ledger is still a result, not an error, naming the first bad seq and a reason.
  ASSERT_TRUE(broken.contains("result")) << broken.dump();
  EXPECT_EQ(broken["result"]["ok"], false);
  EXPECT_EQ(broken["result"]["seq"], 1);
  EXPECT_TRUE(broken["result"]["reason"].is_string());
  EXPECT_EQ(api.finish(), 0);
}

TEST_F(Api, StatusOfAFreshHomeAndAfterChanges) {
  ApiProcess api(home().string());
  json fresh = api.result("status");
  EXPECT_EQ(fresh["backend"], "local");
  EXPECT_EQ(
      fresh["model"],
      (json{
          {"base_url", nullptr}, {"connected", false}, {"name", nullptr}, {"provider", nullptr}}));
  EXPECT_EQ(fresh["mode"], "ask");
  EXPECT_EQ(fresh["first_run"], true);
  EXPECT_EQ(fresh["listening_port"], nullptr);
  EXPECT_EQ(fresh["home"], home().string());
  // The device key is 16 characters and the ledger head 64.
  EXPECT_EQ(fresh["device_key"].get<std::string>().size(), 16u);
  EXPECT_EQ(fresh["ledger"]["head"].get<std::string>().size(), 64u);
  EXPECT_TRUE(fresh["sandbox"].is_boolean());
  EXPECT_EQ(fresh["graph_installed"], false);
  EXPECT_TRUE(fresh["graph"]["state"].is_string());
  // Status has no side effects, so asking twice gives the same reply.
  EXPECT_EQ(api.result("status"), fresh);

  struct Case {
    json config;
    const char* secrets;  // nullptr: none
    bool connected;
  };
  // An anthropic provider needs its key in secrets.json; openai with a base_url, or an unknown
  // provider, counts as connected without one; with no provider it is unconnected.
  const Case cases[] = {
      {{{"provider", "anthropic"}, {"model", "c"}}, R"({"ANTHROPIC_API_KEY": "k"})", true},
      {{{"provider", "anthropic"}, {"model", "c"}}, nullptr, false},
      {{{"provider", "openai"}, {"base_url", "http://127.0.0.1:1/v1"}}, nullptr, true},
      {{{"provider", "x"}}, nullptr, true},
      {{{"model", "m"}}, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config.dump());
    configure(c.config);
    // Removed each round so that one case's secrets cannot reach the next.
    std::filesystem::remove(home() / "secrets.json");
    if (c.secrets)
      write_file(home() / "secrets.json", c.secrets);
    json status = api.result("status");
    EXPECT_EQ(status["model"]["connected"], c.connected);
    EXPECT_EQ(status["model"]["provider"], c.config.value("provider", json()));
    EXPECT_EQ(status["model"]["base_url"], c.config.value("base_url", json()));
  }
  configure({{"provider", "mock"}, {"model", "demo"}, {"mode", "autonomous"}});
  api.result("session.new", {{"workspace", workspace().string()}});
  json after = api.result("status");
  EXPECT_EQ(after["first_run"], false);
  EXPECT_EQ(after["mode"], "autonomous");
  // Creating a session clears first_run and adds ledger events, while the device key stays the
  // same.
  EXPECT_GT(after["ledger"]["events"], fresh["ledger"]["events"]);
  EXPECT_EQ(after["device_key"], fresh["device_key"]);
  EXPECT_EQ(api.finish(), 0);
}

TEST_F(Api, GraphToolCountsAsInstalledOnlyAsARegularFile) {
  std::filesystem::create_directories(m_tmp.path() / "folder");
  write_file(m_tmp.path() / "graphify", "#!/bin/sh\n");
  struct Case {
    std::filesystem::path named;
    bool installed;
  };
  const Case cases[] = {{m_tmp.path() / "folder", false},
                        {m_tmp.path() / "missing", false},
                        {m_tmp.path() / "graphify", true}};
  for (const Case& c : cases) {
    ::setenv("BRENVIK_GRAPHIFY", c.named.c_str(), 1);
    ApiProcess api(home().string());
    EXPECT_EQ(api.result("status")["graph_installed"], c.installed) << c.named;
    EXPECT_EQ(api.finish(), 0);
  }
  ::unsetenv("BRENVIK_GRAPHIFY");
}

TEST_F(Api, TwoProcessesStartingOnOneNewDataHomeBothStart) {
  // Six rounds on fresh homes, since two processes racing to create one home may not collide in
  // any single round; both must start and report the same device key.
  for (int round = 0; round < 6; ++round) {
    std::filesystem::path fresh = m_tmp.path() / ("round" + std::to_string(round));
    ApiProcess a(fresh.string()), b(fresh.string());
    json sa = a.request("status"), sb = b.request("status");
    ASSERT_TRUE(sa.contains("result")) << sa.dump();
    ASSERT_TRUE(sb.contains("result")) << sb.dump();
    EXPECT_EQ(sa["result"]["device_key"], sb["result"]["device_key"]);
    EXPECT_EQ(a.finish(), 0);
    EXPECT_EQ(b.finish(), 0);
  }
}

}  // namespace
}  // namespace brenvik::harness_test
