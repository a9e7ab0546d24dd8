// The graph tool's install and the project map through `brenvik-harness api`, with stand-in `uv`
// and `graphify` scripts as real child processes. Nothing here reaches the network.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/tests/api_process.h"

namespace brenvik::harness_test {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_script(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  write_file(path, text);
  fs::permissions(path, fs::perms::owner_all);
}

bool process_gone(pid_t pid) {
  for (int i = 0; i < 300; ++i) {
    if (::kill(pid, 0) != 0)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// A `uv` that answers --version (a second late with `version-slow`, never with `version-hangs`)
// and counts those calls in `probes`, records each install's
// arguments, variables, folder and process id, and then by `mode`: "fail" exits 2 with "  boom\n",
// "long" exits 1 with 300 characters (600 bytes), "hang" never ends, anything else waits for
// `gate` and writes the tool's executable.
constexpr const char* kUv = R"(#!/bin/sh
R='@REC@'
if [ "$1" = --version ]; then
  echo v >> "$R/probes"
  [ -e "$R/version-hangs" ] && exec /bin/sleep 1000
  [ -e "$R/version-slow" ] && /bin/sleep 1
  echo 'uv 0.0.0'
  exit 0
fi
echo $$ > "$R/pid"
printf '%s\n' "$@" >> "$R/args"
/usr/bin/env > "$R/env"
pwd > "$R/cwd"
mode=$(/bin/cat "$R/mode" 2>/dev/null)
case "$mode" in
  fail) printf '  boom\n' >&2; exit 2;;
  long) i=0; while [ $i -lt 100 ]; do printf 'é→x' >&2; i=$((i+1)); done; exit 1;;
  hang) exec /bin/sleep 1000;;
esac
i=0
while [ ! -e "$R/gate" ] && [ $i -lt 600 ]; do /bin/sleep 0.1; i=$((i+1)); done
/bin/mkdir -p "$UV_TOOL_BIN_DIR"
printf '#!/bin/sh\n' > "$UV_TOOL_BIN_DIR/graphify"
/bin/chmod 755 "$UV_TOOL_BIN_DIR/graphify"
)";

// A graph tool that never ends with `forever` beside its `bin` folder, else waits for `gate` there,
// then fails with the text of `fail`
// when that file exists, else writes graph.json and its summary line.
constexpr const char* kGraphify = R"(#!/bin/sh
G='@DIR@'
[ -e "$G/forever" ] && exec /bin/sleep 1000
i=0
while [ ! -e "$G/gate" ] && [ $i -lt 600 ]; do /bin/sleep 0.1; i=$((i+1)); done
if [ -e "$G/fail" ]; then /bin/cat "$G/fail"; exit 1; fi
echo '{}' > "$GRAPHIFY_OUT/graph.json"
echo '[graphify watch] 3 nodes, 2 edges'
)";

std::string with(std::string text, const std::string& mark, const std::string& value) {
  text.replace(text.find(mark), mark.size(), value);
  return text;
}

class GraphApi : public ::testing::Test {
 protected:
  GraphApi() {
    fs::create_directories(home());
    fs::create_directories(workspace());
    fs::create_directories(rec());
    fs::create_directories(m_tmp.path() / "empty");
    write_file(home() / "config.json", R"({"provider": "mock", "model": "demo"})");
    write_script(bin() / "uv", with(kUv, "@REC@", rec().string()));
    write_script(standin() / "bin" / "graphify", with(kGraphify, "@DIR@", standin().string()));
    ::unsetenv("BRENVIK_GRAPHIFY");
  }

  fs::path home() const { return m_tmp.path() / "home"; }
  fs::path workspace() const { return m_tmp.path() / "work"; }
  fs::path rec() const { return m_tmp.path() / "rec"; }
  fs::path bin() const { return m_tmp.path() / "bin"; }
  fs::path standin() const { return m_tmp.path() / "standin"; }
  fs::path tool() const { return home() / "tools" / "bin" / "graphify"; }
  fs::path graph_json() const {
    // The graph folder is named after the workspace; find it once a build has made it.
    for (const auto& entry : fs::directory_iterator(home() / "graphs"))
      if (entry.is_directory())
        return entry.path() / "graph.json";
    return {};
  }

  // The api with the stand-in `uv` first on PATH.
  std::vector<std::string> with_uv() const { return {"PATH=" + bin().string() + ":/usr/bin:/bin"}; }
  std::vector<std::string> without_uv() const {
    return {"PATH=" + (m_tmp.path() / "empty").string()};
  }
  std::vector<std::string> with_graphify() const {
    return {"BRENVIK_GRAPHIFY=" + (standin() / "bin" / "graphify").string(),
            "PATH=" + (m_tmp.path() / "empty").string()};
  }

  static std::string new_session(ApiProcess& api, const fs::path& workspace) {
    return api.result("session.new", {{"workspace", workspace.string()}})["id"];
  }

  // How many times `uv --version` has been started.
  int probes() const {
    const std::string text = read_file(rec() / "probes");
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }

  int installs() const {
    std::istringstream lines(read_file(rec() / "args"));
    int count = 0;
    for (std::string line; std::getline(lines, line);)
      count += line == "tool";
    return count;
  }

  TempFolder m_tmp;
};

json state(const char* name) {
  return {{"state", name}};
}

TEST_F(GraphApi, WithoutUvNothingStarts) {
  ApiProcess api(home().string(), {}, without_uv());
  EXPECT_EQ(api.result("graph.status"), state("needs_uv"));
  EXPECT_EQ(api.result("graph.ensure"), state("needs_uv"));
  EXPECT_EQ(api.result("status")["graph"], state("needs_uv"));
  EXPECT_EQ(api.result("status")["graph_installed"], false);
  EXPECT_EQ(api.finish(), 0);
  for (const json& line : api.lines())
    EXPECT_FALSE(line.contains("event") && line["event"] == "graph") << line;
  EXPECT_FALSE(fs::exists(home() / "tools"));
}

// The tool found beside the program: `graph` and `graph_installed` come from one lookup.
TEST_F(GraphApi, AToolBesideTheProgramIsReadyAndInstalledAlike) {
  const fs::path beside = m_tmp.path() / "program";
  fs::create_directories(beside);
  std::error_code linked;
  fs::create_hard_link(BRENVIK_HARNESS, beside / "brenvik-harness", linked);
  if (linked)
    GTEST_SKIP() << "cannot link the harness here: " << linked.message();
  write_script(beside / "graphify", "#!/bin/sh\nexit 0\n");
  ApiProcess api(home().string(), {}, without_uv(), (beside / "brenvik-harness").string());
  json status = api.result("status");
  EXPECT_EQ(status["graph"], state("ready"));
  EXPECT_EQ(status["graph_installed"], true);
  EXPECT_EQ(api.finish(), 0);
  // Without it, neither.
  fs::remove(beside / "graphify");
  ApiProcess again(home().string(), {}, without_uv(), (beside / "brenvik-harness").string());
  status = again.result("status");
  EXPECT_EQ(status["graph"], state("needs_uv"));
  EXPECT_EQ(status["graph_installed"], false);
  EXPECT_EQ(again.finish(), 0);
}

TEST_F(GraphApi, TwoEnsuresStartOneInstallWithItsArgumentsFolderAndVariables) {
  ApiProcess api(home().string(), {},
                 {"PATH=" + bin().string() + ":/usr/bin:/bin", "HTTPS_PROXY=http://127.0.0.1:9",
                  "http_proxy=", "NO_PROXY=\xff", "UV_INDEX_URL=http://127.0.0.1:9/simple",
                  "BRENVIK_KEPT_HOME=secret"});
  EXPECT_EQ(api.result("graph.status"), state("missing"));
  EXPECT_EQ(api.result("graph.ensure"), state("installing"));
  EXPECT_EQ(api.result("graph.ensure"), state("installing"));
  EXPECT_EQ(api.result("graph.status"), state("installing"));
  write_file(rec() / "gate", "");
  ASSERT_TRUE(api.wait_event("graph"));
  EXPECT_EQ(api.wait_event("graph")->at("payload"), state("ready"));
  EXPECT_EQ(api.result("graph.status"), state("ready"));
  EXPECT_EQ(api.result("status")["graph_installed"], true);
  EXPECT_EQ(api.finish(), 0);

  EXPECT_EQ(read_file(rec() / "args"), "tool\ninstall\n--quiet\ngraphifyy==0.9.106\n");
  EXPECT_EQ(read_file(rec() / "cwd"), (home() / "tools").string() + "\n");
  std::string env = "\n" + read_file(rec() / "env");
  for (const std::string& kept :
       {"UV_TOOL_DIR=" + (home() / "tools" / "venvs").string(),
        "UV_TOOL_BIN_DIR=" + (home() / "tools" / "bin").string(),
        std::string("HTTPS_PROXY=http://127.0.0.1:9"), std::string("http_proxy="),
        std::string("UV_INDEX_URL=http://127.0.0.1:9/simple")})
    EXPECT_NE(env.find("\n" + kept + "\n"), std::string::npos) << kept;
  EXPECT_EQ(env.find("\nNO_PROXY="), std::string::npos);
  EXPECT_EQ(env.find("BRENVIK_KEPT_HOME"), std::string::npos);
}

// Two processes on one data home: the second's install waits for the first's, both read
// "installing" meanwhile (the second before it asked for an install too), and `uv` runs once.
TEST_F(GraphApi, TwoProcessesInstallOnceAndBothReadInstalling) {
  ApiProcess first(home().string(), {}, with_uv());
  ApiProcess second(home().string(), {}, with_uv());
  EXPECT_EQ(second.result("graph.status"), state("missing"));
  EXPECT_EQ(first.result("graph.ensure"), state("installing"));
  for (int i = 0; i < 600 && read_file(rec() / "pid").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_FALSE(read_file(rec() / "pid").empty());
  EXPECT_EQ(second.result("graph.status"), state("installing"));
  EXPECT_EQ(second.result("status")["graph"], state("installing"));
  EXPECT_EQ(second.result("graph.ensure"), state("installing"));
  // Time enough for a second `uv` to start, were it let.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(installs(), 1);
  EXPECT_EQ(first.result("graph.status"), state("installing"));
  write_file(rec() / "gate", "");
  for (ApiProcess* api : {&first, &second})
    EXPECT_TRUE(api->wait_event("graph", [](const json& p) { return p == state("ready"); }));
  EXPECT_EQ(second.result("graph.status"), state("ready"));
  EXPECT_EQ(first.finish(), 0);
  EXPECT_EQ(second.finish(), 0);
  EXPECT_EQ(installs(), 1);
}

TEST_F(GraphApi, AFailedInstallIsReportedAndTriedAgain) {
  write_file(rec() / "mode", "fail");
  ApiProcess api(home().string(), {}, with_uv());
  EXPECT_EQ(api.result("graph.ensure"), state("installing"));
  const json failed = {{"state", "failed"},
                       {"error", "installing graphifyy==0.9.106 failed: boom"}};
  ASSERT_TRUE(api.wait_event("graph"));
  EXPECT_EQ(api.wait_event("graph")->at("payload"), failed);
  EXPECT_EQ(api.result("graph.status"), failed);
  EXPECT_EQ(api.result("status")["graph"], failed);

  // The text kept is cut to 300 characters: the prefix's 38, then 262 of the output.
  write_file(rec() / "mode", "long");
  EXPECT_EQ(api.result("graph.ensure"), state("installing"));
  std::string cut = "installing graphifyy==0.9.106 failed: ";
  for (int i = 0; i < 87; ++i)
    cut += "é→x";
  cut += "é";
  const json long_failure = {{"state", "failed"}, {"error", cut}};
  EXPECT_TRUE(api.wait_event("graph", [&](const json& p) { return p == long_failure; }));
  EXPECT_EQ(api.result("graph.status"), long_failure);

  // The tool in place counts whatever the last install said.
  write_script(tool(), "#!/bin/sh\n");
  EXPECT_EQ(api.result("graph.status"), state("ready"));
  fs::remove(tool());

  write_file(rec() / "mode", "");
  write_file(rec() / "gate", "");
  EXPECT_EQ(api.result("graph.ensure"), state("installing"));
  EXPECT_TRUE(api.wait_event("graph", [](const json& p) { return p == state("ready"); }));
  EXPECT_EQ(api.finish(), 0);
  EXPECT_EQ(installs(), 3);
}

TEST_F(GraphApi, AHangingVersionProbeStillLetsStatusAnswer) {
  write_file(rec() / "version-hangs", "");
  ApiProcess api(home().string(), {}, with_uv());
  EXPECT_EQ(api.request("graph.status", json(), std::chrono::seconds(120)),
            (json{{"id", 1}, {"result", state("needs_uv")}}));
  EXPECT_EQ(api.request("graph.ensure", json(), std::chrono::seconds(120))["result"],
            state("needs_uv"));
  EXPECT_EQ(api.finish(), 0);
  EXPECT_FALSE(fs::exists(rec() / "args"));
}

// Status calls that arrive together, while the first lookup of `uv` runs, share it, and later
// ones within the minute use its answer; only an install about to start looks `uv` up again.
TEST_F(GraphApi, StatusCallsShareOneLookupOfUv) {
  write_file(rec() / "version-slow", "");
  ApiProcess api(home().string(), {}, with_uv());
  constexpr int kCalls = 12;
  // Ids of their own, apart from the numbers that request() gives.
  const auto id = [](int i) { return "together-" + std::to_string(i); };
  for (int i = 0; i < kCalls; ++i)
    api.write_line(json{{"id", id(i)}, {"cmd", i % 2 ? "status" : "graph.status"}}.dump());
  for (int i = 0; i < kCalls; ++i) {
    auto reply = api.wait_for([&](const json& l) { return l.contains("id") && l["id"] == id(i); });
    ASSERT_TRUE(reply) << i;
    ASSERT_TRUE(reply->contains("result")) << reply->dump();
    EXPECT_EQ(i % 2 ? reply->at("result")["graph"] : reply->at("result"), state("missing")) << i;
  }
  EXPECT_EQ(probes(), 1);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(api.result("status")["graph"], state("missing"));
  EXPECT_EQ(probes(), 1);

  EXPECT_EQ(api.result("graph.ensure"), state("installing"));
  EXPECT_EQ(probes(), 2);
  EXPECT_EQ(api.result("graph.ensure"), state("installing"));
  EXPECT_EQ(probes(), 2);
  write_file(rec() / "gate", "");
  EXPECT_TRUE(api.wait_event("graph", [](const json& p) { return p == state("ready"); }));
  EXPECT_EQ(api.finish(), 0);
  EXPECT_EQ(installs(), 1);
}

// While an install's start looks `uv` up (here a `uv` that never answers), status calls answer
// from the last answer at once instead of starting a lookup of their own.
TEST_F(GraphApi, StatusAnswersWhileAnInstallStartLooksUpUv) {
  ApiProcess api(home().string(), {}, with_uv());
  EXPECT_EQ(api.result("status")["graph"], state("missing"));
  ASSERT_EQ(probes(), 1);
  write_file(rec() / "version-hangs", "");
  api.write_line(json{{"id", "ensure"}, {"cmd", "graph.ensure"}}.dump());
  for (int i = 0; i < 600 && probes() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(probes(), 2);
  EXPECT_EQ(api.result("status")["graph"], state("missing"));
  EXPECT_EQ(api.result("graph.status"), state("missing"));
  EXPECT_EQ(probes(), 2);

  // The lookup gives up on the silent `uv`: no install starts, and its answer serves from then on.
  auto ensured = api.wait_for([](const json& l) { return l.contains("id") && l["id"] == "ensure"; },
                              std::chrono::seconds(120));
  ASSERT_TRUE(ensured);
  EXPECT_EQ(ensured->value("result", json()), state("needs_uv"));
  EXPECT_EQ(api.result("status")["graph"], state("needs_uv"));
  EXPECT_EQ(probes(), 2);
  EXPECT_EQ(api.finish(), 0);
  EXPECT_FALSE(fs::exists(rec() / "args"));
}

TEST_F(GraphApi, AnInstallThatNeverEndsIsKilledAtTheEndOfInput) {
  write_file(rec() / "mode", "hang");
  ApiProcess api(home().string(), {}, with_uv());
  EXPECT_EQ(api.result("graph.ensure"), state("installing"));
  for (int i = 0; i < 600 && !fs::exists(rec() / "pid"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(fs::exists(rec() / "pid"));
  const pid_t uv = std::stoi(read_file(rec() / "pid"));
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(api.finish(), 0);
  // Far below the install's 600 s bound: the end of input stops it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(300));
  EXPECT_TRUE(process_gone(uv));
}

// Whether the process runs (a zombie, ended but not reaped, does not).
bool runs(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

// The processes whose command line holds `text` and that still run.
std::vector<pid_t> processes_with(const std::string& text) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::string name = it->path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    if (read_file(it->path() / "cmdline").find(text) != std::string::npos && runs(pid))
      found.push_back(pid);
  }
  return found;
}

// Polls until `done` holds, for as long as a busy machine may need; whether it came to hold.
bool soon(const std::function<bool()>& done) {
  for (int i = 0; i < 300; ++i) {
    if (done())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

// A core killed while `uv` installs takes the install with it: after a restart nothing installs,
// the tool reads missing, and the next ensure starts the one install.
TEST_F(GraphApi, AnInstallDiesWithAKilledCore) {
  write_file(rec() / "mode", "hang");
  {
    ApiProcess api(home().string(), {}, with_uv());
    EXPECT_EQ(api.result("graph.ensure"), state("installing"));
    for (int i = 0; i < 600 && read_file(rec() / "pid").empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::kill(api.pid(), SIGKILL);
    api.finish();
  }
  ASSERT_FALSE(read_file(rec() / "pid").empty());
  const pid_t uv = std::stoi(read_file(rec() / "pid"));
  bool gone = soon([&] { return !runs(uv); });
  if (!gone)
    ::kill(uv, SIGKILL);
  EXPECT_TRUE(gone) << "the install outlived the core";

  write_file(rec() / "mode", "");
  write_file(rec() / "gate", "");
  ApiProcess again(home().string(), {}, with_uv());
  EXPECT_EQ(again.result("graph.status"), state("missing"));
  EXPECT_EQ(again.result("graph.ensure"), state("installing"));
  EXPECT_TRUE(again.wait_event("graph", [](const json& p) { return p == state("ready"); }));
  EXPECT_EQ(again.result("verify")["ok"], true);
  EXPECT_EQ(again.finish(), 0);
  EXPECT_EQ(installs(), 2);
}

// The confined graph tool of a build whose core is killed before the sandbox helper has started
// never runs: the launcher here holds the helper back until the core is gone.
TEST_F(GraphApi, ABuildNeverRunsOnceItsCoreIsGone) {
  const fs::path launcher = m_tmp.path() / "launcher";
  write_script(launcher, "#!/bin/sh\n[ \"$2\" = --probe ] && exec '" +
                             std::string(BRENVIK_HARNESS) + "' \"$@\"\n: > '" +
                             (rec() / "launched").string() + "'\nwhile [ ! -e '" +
                             (rec() / "go-on").string() + "' ]; do /bin/sleep 0.05; done\nexec '" +
                             BRENVIK_HARNESS + "' \"$@\"\n");
  std::vector<std::string> env = with_graphify();
  env.push_back("BRENVIK_SANDBOX_LAUNCHER=" + launcher.string());
  {
    ApiProcess api(home().string(), {}, env);
    if (api.result("status")["sandbox"] != true)
      GTEST_SKIP() << "Landlock is not available here: the graph tool runs unconfined";
    const std::string session = new_session(api, workspace());
    EXPECT_EQ(api.result("graph.build", {{"session", session}})["state"], "building");
    for (int i = 0; i < 600 && !fs::exists(rec() / "launched"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::kill(api.pid(), SIGKILL);
    api.finish();
  }
  ASSERT_TRUE(fs::exists(rec() / "launched"));
  write_file(rec() / "go-on", "");
  // The launcher, the helper and the graph tool all name the test's folder.
  bool gone = soon([&] { return processes_with(m_tmp.path().string()).empty(); });
  for (pid_t left : processes_with(m_tmp.path().string()))
    ::kill(left, SIGKILL);
  EXPECT_TRUE(gone) << "the build outlived the core";

  ApiProcess again(home().string(), {}, with_graphify());
  EXPECT_EQ(again.result("verify")["ok"], true);
  EXPECT_EQ(again.finish(), 0);
}

json map_state(const char* name, const fs::path& workspace, bool mapped) {
  return {{"state", name}, {"workspace", workspace.string()}, {"mapped", mapped}};
}

// The reply without `built_at`, which is checked apart.
json without_time(json state) {
  state.erase("built_at");
  return state;
}

TEST_F(GraphApi, TwoBuildsOfOneWorkspaceStartOneAndTheEventNamesTheFirstSession) {
  ApiProcess api(home().string(), {}, with_graphify());
  const std::string first = new_session(api, workspace());
  const std::string second = new_session(api, workspace());
  json none = api.result("graph.map", {{"session", first}});
  EXPECT_EQ(none, (json{{"state", "none"},
                        {"workspace", workspace().string()},
                        {"mapped", false},
                        {"built_at", nullptr}}));

  EXPECT_EQ(api.result("graph.build", {{"session", first}})["state"], "building");
  EXPECT_EQ(api.result("graph.build", {{"session", second}})["state"], "building");
  EXPECT_EQ(api.result("graph.map", {{"session", second}})["state"], "building");
  write_file(standin() / "gate", "");
  auto event = api.wait_event("graph-map");
  ASSERT_TRUE(event);
  json ready = map_state("ready", workspace(), true);
  ready["summary"] = "3 nodes, 2 edges";
  ready["session"] = first;
  EXPECT_EQ(without_time(event->at("payload")), ready);
  EXPECT_TRUE(event->at("payload")["built_at"].is_number_integer());
  ready.erase("session");
  json shown = api.result("graph.map", {{"session", second}});
  EXPECT_EQ(without_time(shown), ready);
  struct stat st {};
  ASSERT_EQ(::stat(graph_json().c_str(), &st), 0);
  EXPECT_EQ(shown["built_at"], int64_t{st.st_mtim.tv_sec} * 1000 + st.st_mtim.tv_nsec / 1000000);

  // A done entry whose graph is gone reads "none".
  fs::remove(graph_json());
  EXPECT_EQ(api.result("graph.map", {{"session", first}}),
            (json{{"state", "none"},
                  {"workspace", workspace().string()},
                  {"mapped", false},
                  {"built_at", nullptr}}));
  EXPECT_EQ(api.finish(), 0);
  int events = 0;
  for (const json& line : api.lines())
    events += line.contains("event") && line["event"] == "graph-map";
  EXPECT_EQ(events, 1);
}

TEST_F(GraphApi, ACancelledBuildLeavesNoEntry) {
  ApiProcess api(home().string(), {}, with_graphify());
  const std::string session = new_session(api, workspace());
  // Nothing runs: a cancel changes nothing.
  EXPECT_EQ(api.result("graph.cancel", {{"session", session}})["state"], "none");

  EXPECT_EQ(api.result("graph.build", {{"session", session}})["state"], "building");
  // The build may have stopped between the cancel and its reply, which then tells what is left.
  EXPECT_THAT(api.result("graph.cancel", {{"session", session}})["state"],
              ::testing::AnyOf("building", "none"));
  auto cancelled = api.wait_event("graph-map");
  ASSERT_TRUE(cancelled);
  json none = map_state("none", workspace(), false);
  none["built_at"] = nullptr;
  none["session"] = session;
  EXPECT_EQ(cancelled->at("payload"), none);

  // With a graph from an earlier build, a cancelled one reads "ready" without a summary.
  write_file(standin() / "gate", "");
  EXPECT_EQ(api.result("graph.build", {{"session", session}})["state"], "building");
  ASSERT_TRUE(api.wait_event("graph-map", [](const json& p) { return p["state"] == "ready"; }));
  fs::remove(standin() / "gate");
  EXPECT_EQ(api.result("graph.build", {{"session", session}})["state"], "building");
  EXPECT_THAT(api.result("graph.cancel", {{"session", session}})["state"],
              ::testing::AnyOf("building", "ready"));
  auto kept = api.wait_event(
      "graph-map", [](const json& p) { return !p.contains("summary") && p["state"] == "ready"; });
  ASSERT_TRUE(kept);
  json ready = map_state("ready", workspace(), true);
  ready["session"] = session;
  EXPECT_EQ(without_time(kept->at("payload")), ready);
  EXPECT_EQ(without_time(api.result("graph.map", {{"session", session}})),
            map_state("ready", workspace(), true));
  EXPECT_EQ(api.finish(), 0);
}

TEST_F(GraphApi, AFailedBuildKeepsTheFirst300CharactersOfItsText) {
  std::string output;
  for (int i = 0; i < 100; ++i)
    output += "é→x";  // 300 characters, 600 bytes
  write_file(standin() / "fail", output + output);
  write_file(standin() / "gate", "");
  ApiProcess api(home().string(), {}, with_graphify());
  const std::string session = new_session(api, workspace());
  EXPECT_EQ(api.result("graph.build", {{"session", session}})["state"], "building");
  auto event = api.wait_event("graph-map");
  ASSERT_TRUE(event);
  const std::string text = "indexing failed: " + output;
  // The cut counts characters: 17 of the prefix, then 283 of the output.
  std::string expected = "indexing failed: ";
  for (int i = 0; i < 94; ++i)
    expected += "é→x";
  expected += "é";
  json failed = map_state("failed", workspace(), false);
  failed["built_at"] = nullptr;
  failed["error"] = expected;
  EXPECT_EQ(api.result("graph.map", {{"session", session}}), failed);
  failed["session"] = session;
  EXPECT_EQ(event->at("payload"), failed);

  // A new build replaces the failed entry.
  fs::remove(standin() / "fail");
  EXPECT_EQ(api.result("graph.build", {{"session", session}})["state"], "building");
  ASSERT_TRUE(api.wait_event("graph-map", [](const json& p) { return p["state"] == "ready"; }));
  EXPECT_EQ(api.finish(), 0);
}

TEST_F(GraphApi, BadParametersChangeNothing) {
  ApiProcess api(home().string(), {}, with_graphify());
  const std::string session = new_session(api, workspace());
  const json ledger = api.result("status")["ledger"];
  struct Case {
    const char* method;
    json args;
    std::string error;
  };
  std::vector<Case> cases;
  for (const char* method : {"graph.map", "graph.build", "graph.cancel"}) {
    cases.push_back({method, json(), "missing `session`"});
    cases.push_back({method, json::array({session}), "missing `session`"});
    cases.push_back({method, {{"session", 5}}, "missing `session`"});
    cases.push_back({method, {{"session", nullptr}}, "missing `session`"});
    cases.push_back({method, {{"Session", session}}, "missing `session`"});
    cases.push_back({method, {{"session", "nope"}}, "not found: session nope"});
    cases.push_back({method, {{"session", ""}}, "not found: session "});
  }
  for (const Case& c : cases)
    EXPECT_EQ(api.error(c.method, c.args), c.error) << c.method << " " << c.args.dump();
  EXPECT_EQ(api.result("status")["ledger"], ledger);
  EXPECT_EQ(api.result("verify")["ok"], true);
  EXPECT_FALSE(fs::exists(home() / "graphs"));
  EXPECT_EQ(api.finish(), 0);
  for (const json& line : api.lines())
    EXPECT_FALSE(line.contains("event") && line["event"] == "graph-map") << line;
}

TEST_F(GraphApi, BuildingNeedsTheTool) {
  ApiProcess api(home().string(), {},
                 {"BRENVIK_GRAPHIFY=" + (m_tmp.path() / "nothing-here").string(),
                  "PATH=" + (m_tmp.path() / "empty").string()});
  const std::string session = new_session(api, workspace());
  EXPECT_EQ(api.error("graph.build", {{"session", session}}),
            "the project map is not installed yet");
  EXPECT_EQ(api.error("graph.build", {{"session", "nope"}}), "not found: session nope");
  EXPECT_EQ(api.result("graph.map", {{"session", session}})["state"], "none");
  EXPECT_EQ(api.finish(), 0);
}

TEST_F(GraphApi, ABuildThatNeverEndsIsStoppedAtTheEndOfInput) {
  write_file(standin() / "forever", "");
  ApiProcess api(home().string(), {}, with_graphify());
  const std::string session = new_session(api, workspace());
  EXPECT_EQ(api.result("graph.build", {{"session", session}})["state"], "building");
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(api.finish(), 0);
  // Far below the build's 900 s bound: the end of input stops it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(300));
}

TEST_F(GraphApi, ToolMethodsTakeAnyParameters) {
  ApiProcess api(home().string(), {}, without_uv());
  for (const json& args : {json(), json::array({1}), json(5), json{{"session", 3}}}) {
    EXPECT_EQ(api.result("graph.status", args), state("needs_uv")) << args.dump();
    EXPECT_EQ(api.result("graph.ensure", args), state("needs_uv")) << args.dump();
  }
  EXPECT_EQ(api.finish(), 0);
}

}  // namespace
}  // namespace brenvik::harness_test
