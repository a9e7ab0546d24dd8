/*
 * Tests the graph module by running a shell script written per test and named by BRENVIK_GRAPHIFY.
 * The tests cover where a workspace's graph folder lives, how the program is found, the sandbox
 * policy built for it, and how update and query runs turn its output and exit code into summaries
 * or errors. They also check that runs on one workspace are kept apart by a lock file beside the
 * graph folder. Each test gets fresh home and workspace folders under a new temporary root, which
 * TearDown removes.
 */
#include "core/graph/graph.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>

#include <fstream>
#include <thread>

#include "base/hex.h"
#include "base/unique_fd.h"
#include "ledger/hash.h"

namespace brenvik::graph {
namespace {

namespace fs = std::filesystem;

class GraphTest : public ::testing::Test {
 protected:
  // Exports the launcher path given by the build once for the whole suite, before any test runs
  // the program.
  static void SetUpTestSuite() { ::setenv("BRENVIK_SANDBOX_LAUNCHER", BRENVIK_LAUNCHER, 1); }

  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so pattern then names the folder it created; canonical
    // resolves any symlinks in the temporary directory so the paths the tests build are resolved
    // ones.
    std::string pattern = (fs::temp_directory_path() / "brenvik-graph-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    m_root = fs::canonical(pattern);
    m_home = m_root / "home";
    m_workspace = m_root / "ws";
    fs::create_directories(m_home);
    fs::create_directories(m_workspace);
    // The script lives outside both home and workspace and is only named here; until a test writes
    // it through standin, BRENVIK_GRAPHIFY names a missing file.
    m_standin = m_root / "standin" / "bin" / "graphify";
    ::setenv("BRENVIK_GRAPHIFY", m_standin.c_str(), 1);
  }

  void TearDown() override {
    ::unsetenv("BRENVIK_GRAPHIFY");
    std::error_code ec;
    // Owner permissions are restored first so remove_all can descend into the workspace even if a
    // test narrowed them; errors land in ec and are ignored.
    fs::permissions(m_workspace, fs::perms::owner_all, ec);
    fs::remove_all(m_root, ec);
  }

  static void write(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << content;
  }

  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The stand-in program: a shell script with this body.
  void standin(std::string_view body) {
    write(m_standin, "#!/bin/sh\n" + std::string(body));
    // owner_all makes the script executable by its owner; the #! line makes /bin/sh run it.
    fs::permissions(m_standin, fs::perms::owner_all);
  }

  // Where a successful update is expected to leave its output.
  fs::path graph_json() const { return graph_dir(m_home, m_workspace) / "graph.json"; }

  fs::path m_root;
  fs::path m_home;
  fs::path m_workspace;
  fs::path m_standin;
};

TEST_F(GraphTest, PlacesAndEnvironment) {
  // The key is the first 16 hex digits of the hash of the workspace path as a string, so the
  // folder follows the exact spelling: ws and ws/. get different folders, as the last EXPECT_NE
  // checks.
  const std::string key = to_hex(hash_parts({m_workspace.string()})).substr(0, 16);
  EXPECT_EQ(graph_dir(m_home, m_workspace), m_home / "graphs" / key);
  EXPECT_EQ(graph_dir(m_home, m_workspace), graph_dir(m_home, m_workspace));
  EXPECT_NE(graph_dir(m_home, m_workspace), graph_dir(m_home, m_root / "other"));
  EXPECT_NE(graph_dir(m_home, m_workspace), graph_dir(m_home, m_workspace / "."));
  using Env = std::vector<std::pair<std::string, std::string>>;
  // The environment given to the program, in this order: the graph folder as its output folder,
  // then three fixed settings.
  EXPECT_EQ(graph_tool_env(m_home, m_workspace),
            (Env{{"GRAPHIFY_OUT", (m_home / "graphs" / key).string()},
                 {"GRAPHIFY_BACKEND", "none"},
                 {"GRAPHIFY_QUERY_LOG_DISABLE", "1"},
                 {"GRAPHIFY_NO_TIPS", "1"}}));
}

// When BRENVIK_GRAPHIFY is set it decides alone: a missing file or a folder gives nullopt even
// though home/tools/bin/graphify exists; the home install counts only once the variable is unset.
TEST_F(GraphTest, ProgramIsFoundOnlyWhereNamed) {
  write(m_home / "tools/bin/graphify", "#!/bin/sh\n");
  EXPECT_EQ(graph_tool_path(m_home), std::nullopt);  // BRENVIK_GRAPHIFY names a missing file
  standin("exit 0\n");
  EXPECT_EQ(graph_tool_path(m_home), m_standin);
  ::setenv("BRENVIK_GRAPHIFY", m_root.c_str(), 1);  // a folder is no program
  EXPECT_EQ(graph_tool_path(m_home), std::nullopt);
  ::unsetenv("BRENVIK_GRAPHIFY");
  EXPECT_EQ(graph_tool_path(m_home), m_home / "tools/bin/graphify");
  fs::remove(m_home / "tools/bin/graphify");
  EXPECT_EQ(graph_tool_path(m_home), std::nullopt);

  ::setenv("BRENVIK_GRAPHIFY", (m_root / "missing").c_str(), 1);
  // With no program found, update_graph fails before creating anything under home/graphs.
  auto out = update_graph(m_home, m_workspace, {});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(),
            "the knowledge graph is not installed; run `brenvik graph install`");
  EXPECT_FALSE(fs::exists(m_home / "graphs"));
}

// Read-only grants come in this order: the workspace, the folder two levels above the resolved
// program, home/tools, and the repository's .git. Paths that do not exist are left out. The folder
// two levels above the program is also left out when it is /, the HOME, or holds the data home.
// Duplicates stay, as in the installed case. Every .gitignore from the workspace up to the
// repository root is granted as a single file, innermost first.
TEST_F(GraphTest, PolicyTable) {
  // A repository two levels above the workspace, with .gitignore files on the way.
  const fs::path repo = m_root / "repo";
  const fs::path ws = repo / "a" / "ws";
  fs::create_directories(repo / ".git");
  for (const fs::path& at : {repo, repo / "a", ws})
    write(at / ".gitignore", "*.o\n");
  // home/tools must exist to be granted; nested_home gets no tools folder, so its case lists only
  // the workspace.
  fs::create_directories(m_home / "tools");
  // Empty files: only the location of the program matters to the policy; nothing is run here.
  write(m_root / "install/bin/graphify", "");
  fs::create_directories(m_root / "links/bin");
  fs::create_symlink(m_root / "install/bin/graphify", m_root / "links/bin/graphify");
  const fs::path fake_home = m_root / "user";
  write(fake_home / "bin/graphify", "");
  const char* old_home = std::getenv("HOME");
  const std::string saved = old_home ? old_home : "";
  ::setenv("HOME", fake_home.c_str(), 1);

  struct Case {
    std::string what;
    fs::path home;
    fs::path workspace;
    fs::path executable;
    std::vector<fs::path> read_only;
    std::vector<fs::path> read_files;
  };
  const fs::path nested_home = m_root / "user" / ".brenvik";
  const std::vector<Case> cases = {
      {"repository",
       m_home,
       ws,
       m_root / "install/bin/graphify",
       {ws, m_root / "install", m_home / "tools", repo / ".git"},
       {ws / ".gitignore", repo / "a/.gitignore", repo / ".gitignore"}},
      {"no repository",
       m_home,
       m_workspace,
       m_root / "install/bin/graphify",
       {m_workspace, m_root / "install", m_home / "tools"},
       {}},
      {"link followed",
       m_home,
       m_workspace,
       m_root / "links/bin/graphify",
       {m_workspace, m_root / "install", m_home / "tools"},
       {}},
      {"installed",
       m_home,
       m_workspace,
       m_home / "tools/bin/graphify",
       {m_workspace, m_home / "tools", m_home / "tools"},
       {}},
      {"two levels up is /",
       m_home,
       m_workspace,
       "/opt/graphify",
       {m_workspace, m_home / "tools"},
       {}},
      {"two levels up is the home",
       m_home,
       m_workspace,
       fake_home / "bin/graphify",
       {m_workspace, m_home / "tools"},
       {}},
      {"two levels up holds the data home",
       nested_home,
       m_workspace,
       fake_home / "bin/graphify",
       {m_workspace},
       {}},
      {"workspace missing",
       m_home,
       m_root / "gone",
       m_root / "install/bin/graphify",
       {m_root / "install", m_home / "tools"},
       {}},
  };
  // Created only so nested_home exists when its case is checked.
  fs::create_directories(nested_home);
  for (const Case& c : cases) {
    sandbox::SandboxPolicy policy = graph_sandbox_policy(c.home, c.workspace, c.executable);
    EXPECT_EQ(policy.read_only, c.read_only) << c.what;
    EXPECT_EQ(policy.read_files, c.read_files) << c.what;
    // In every case the only writable path is the graph folder, and network access is off.
    EXPECT_EQ(policy.writable, std::vector<fs::path>{graph_dir(c.home, c.workspace)}) << c.what;
    EXPECT_FALSE(policy.network) << c.what;
    for (const fs::path& path : policy.read_only) {
      EXPECT_NE(path, fs::path("/")) << c.what;
      EXPECT_NE(path, fake_home) << c.what;
    }
  }
  // The data home under the home, the program beside it: the home is never granted.
  sandbox::SandboxPolicy policy =
      graph_sandbox_policy(nested_home, m_workspace, nested_home.parent_path() / "x/graphify");
  for (const fs::path& path : policy.read_only)
    EXPECT_FALSE(path == fake_home || path == nested_home);
  ::setenv("HOME", saved.c_str(), 1);
}

// A line carrying a count of nodes becomes the summary, with any leading '[graphify watch] ' tags
// dropped; 'other nodes' and 'Nodes: 3' do not qualify, and without such a line the summary is
// 'graph updated'. A run fails when the program exits nonzero or leaves no graph.json. Its error
// then quotes stdout and stderr with a line break between, trimmed at both ends: ' out \n' and '
// err \n' give 'out \n\n err'.
TEST_F(GraphTest, UpdateTable) {
  struct Case {
    std::string script;
    std::string result;  // the summary, or the error
    bool ok;
  };
  const std::vector<Case> cases = {
      {"echo building\necho '[graphify watch] [graphify watch] 12 nodes, 30 edges'\n"
       "echo 'other nodes'\necho '{}' > \"$GRAPHIFY_OUT/graph.json\"\n",
       "12 nodes, 30 edges", true},
      {"echo 'done'\necho '{}' > \"$GRAPHIFY_OUT/graph.json\"\n", "graph updated", true},
      {"echo 'Nodes: 3'\necho '{}' > \"$GRAPHIFY_OUT/graph.json\"\n", "graph updated", true},
      {"echo ' out '\necho ' err ' >&2\nexit 0\n", "indexing failed: out \n\n err", false},
      {"echo '{}' > \"$GRAPHIFY_OUT/graph.json\"\necho broken >&2\nexit 2\n",
       "indexing failed: broken", false},
  };
  for (const Case& c : cases) {
    std::error_code ec;
    // Cleared each round so a graph.json from an earlier case cannot make a failing case look
    // successful.
    fs::remove_all(m_home / "graphs", ec);
    standin(c.script);
    auto out = update_graph(m_home, m_workspace, {});
    if (c.ok) {
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_EQ(out->summary, c.result);
      EXPECT_EQ(out->graph_json, graph_json());
    } else {
      ASSERT_FALSE(out) << c.script;
      EXPECT_EQ(out.error().message(), c.result);
    }
  }
}

TEST_F(GraphTest, QueryTable) {
  // Each command's arguments are logged beside the graph, so what the program got is checked.
  standin(
      "if [ \"$1\" = update ]; then echo '{}' > \"$GRAPHIFY_OUT/graph.json\"; echo '1 nodes'; "
      "exit 0; fi\n"
      "echo \"$@\" >> \"$GRAPHIFY_OUT/args\"\n"
      "case \"$2\" in\n"
      "  many) echo 'a.c:f'; echo 'b.c:f'; exit 3;;\n"
      "  none) echo 'ignored'; exit 4;;\n"
      "  bad) echo ' partial '; echo 'trace' >&2; exit 1;;\n"
      "esac\n"
      "printf 'answer to %s\\n' \"$2\"\n");
  struct Case {
    std::string command;
    std::vector<std::string> arguments;
    std::string result;
    bool ok;
  };
  // As the cases show, exit 3 from explain lists the printed candidates after a fixed heading.
  // Exit 4 gives a fixed 'nothing matches' text and drops the output. Exit 1 fails, quoting stdout
  // and stderr the same way updates do.
  const std::vector<Case> cases = {
      {"query", {"who calls f"}, "answer to who calls f\n", true},
      {"explain", {"many"}, "That name matches several things. Candidates:\na.c:f\nb.c:f\n", true},
      {"explain", {"none"}, "Nothing in the workspace graph matches that.", true},
      {"path", {"bad", "b"}, "graph path failed: partial \n\ntrace", false},
  };
  for (const Case& c : cases) {
    auto out = query_graph(m_home, m_workspace, c.command, c.arguments, {});
    if (c.ok) {
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_EQ(*out, c.result);
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message(), c.result);
    }
  }
  // The first query built the graph; the arguments end with --graph and its file.
  const std::string graph = graph_json().string();
  // The script's update branch exits before logging, so the file holds exactly the four query
  // calls.
  EXPECT_EQ(read(graph_dir(m_home, m_workspace) / "args"),
            "query who calls f --graph " + graph + "\nexplain many --graph " + graph +
                "\nexplain none --graph " + graph + "\npath bad b --graph " + graph + "\n");
}

TEST_F(GraphTest, QueryStopsWhenTheUpdateFailsAndAtItsTimeOut) {
  standin("echo 'no graph today'\nexit 1\n");
  // A failed update stops the query before the query command runs, and its error is the update's.
  auto failed = query_graph(m_home, m_workspace, "query", {"x"}, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "indexing failed: no graph today");

  // A graph file is put in place before the slow script runs.
  write(graph_json(), "{}");
  standin("echo 'thinking'\nexec sleep 30\n");
  // The 300 ms query limit cuts the 30-second sleep short; the error still carries what the script
  // printed before it.
  auto slow = query_graph(
      m_home, m_workspace, "query", {"x"}, {},
      GraphTimeouts{.update = std::chrono::seconds(900), .query = std::chrono::milliseconds(300)});
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().message().starts_with("graph query failed: thinking"))
      << slow.error().message();

  std::stop_source stop;
  // A stop requested before the call makes the update fail with an indexing error.
  stop.request_stop();
  auto stopped = update_graph(m_home, m_workspace, stop.get_token());
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().message().starts_with("indexing failed"))
      << stopped.error().message();
}

// The script tries to read the workspace, write into it, beside the graph folder and in /tmp, and
// to connect to a loopback listener. Each attempt that succeeds appends a word to report, and only
// read-ok may appear.
TEST_F(GraphTest, TheProgramWritesOnlyItsFolderAndReachesNoNetwork) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port 0 is left in address, so bind picks a free port and getsockname reads it back.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));

  write(m_workspace / "src.c", "int f;\n");
  // cat src.c uses a relative path, so read-ok also shows that the program starts in the
  // workspace.
  standin(
      "cat src.c > /dev/null && echo read-ok >> \"$GRAPHIFY_OUT/report\"\n"
      "echo x > escape 2>/dev/null && echo workspace-written >> \"$GRAPHIFY_OUT/report\"\n"
      "echo x > \"$GRAPHIFY_OUT/../escape\" 2>/dev/null && echo graphs-written >> "
      "\"$GRAPHIFY_OUT/report\"\n"
      "echo x > /tmp/brenvik-graph-escape-$$ 2>/dev/null && echo tmp-written >> "
      "\"$GRAPHIFY_OUT/report\"\n"
      "bash -c 'echo hi > /dev/tcp/127.0.0.1/" +
      port +
      "' 2>/dev/null && echo connected >> \"$GRAPHIFY_OUT/report\"\n"
      "echo '{}' > \"$GRAPHIFY_OUT/graph.json\"\necho '2 nodes'\n");
  auto out = update_graph(m_home, m_workspace, {});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(read(graph_dir(m_home, m_workspace) / "report"), "read-ok\n");
  EXPECT_FALSE(fs::exists(m_workspace / "escape"));
  EXPECT_FALSE(fs::exists(m_home / "graphs" / "escape"));
  // The listener is nonblocking, so accept returns at once; a negative result means no connection
  // was ever queued.
  EXPECT_LT(::accept(listener.get(), nullptr, nullptr), 0);  // nobody knocked
}

class GraphRunTest : public GraphTest {};

// Three threads update one workspace at once; any overlap would put start twice in a row, so the
// log must read as three whole start/end pairs.
TEST_F(GraphRunTest, RunsOnOneWorkspaceNeverOverlap) {
  standin(
      "echo start >> \"$GRAPHIFY_OUT/log\"\nsleep 0.2\necho end >> \"$GRAPHIFY_OUT/log\"\n"
      "echo '{}' > \"$GRAPHIFY_OUT/graph.json\"\n");
  std::vector<std::thread> runs;
  for (int i = 0; i < 3; ++i)
    runs.emplace_back([&] { EXPECT_TRUE(update_graph(m_home, m_workspace, {})); });
  for (auto& run : runs)
    run.join();
  EXPECT_EQ(read(graph_dir(m_home, m_workspace) / "log"), "start\nend\nstart\nend\nstart\nend\n");
}

// While the test holds the workspace lock, another workspace still updates. A run here waits out
// its update limit and fails with TimedOut, and a query fails with TimedOut as well. A stop
// request ends the wait with Cancelled. Releasing the lock lets the next run through.
TEST_F(GraphTest, AHeldWorkspaceWaitsAndAnotherRunsOn) {
  standin("echo '{}' > \"$GRAPHIFY_OUT/graph.json\"\necho '5 nodes'\n");
  const fs::path other = m_root / "other";
  fs::create_directories(other);
  fs::create_directories(graph_dir(m_home, m_workspace));
  fs::path lock_path = graph_dir(m_home, m_workspace);
  // The lock is a sibling file, the graph folder's path with .lock appended, not a file inside the
  // folder.
  lock_path += ".lock";
  UniqueFd held(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);

  // Another workspace hashes to another folder and lock, so it is not held up.
  EXPECT_EQ(update_graph(m_home, other, {})->summary, "5 nodes");
  auto waited = update_graph(m_home, m_workspace, {},
                             GraphTimeouts{.update = std::chrono::milliseconds(200)});
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message(),
            "indexing failed: another run of the graph program on this workspace did not end in "
            "time");
  EXPECT_TRUE(waited.error().is(ErrorKind::TimedOut));
  auto query_waited = query_graph(m_home, m_workspace, "query", {"x"}, {},
                                  GraphTimeouts{.update = std::chrono::milliseconds(200),
                                                .query = std::chrono::milliseconds(200)});
  ASSERT_FALSE(query_waited);
  EXPECT_TRUE(query_waited.error().is(ErrorKind::TimedOut)) << query_waited.error().message();
  std::stop_source stop;
  stop.request_stop();
  auto stopped = update_graph(m_home, m_workspace, stop.get_token());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(),
            "indexing failed: stopped while another run of the graph program on this workspace "
            "was going on");
  EXPECT_TRUE(stopped.error().is(ErrorKind::Cancelled));

  held.reset();
  EXPECT_EQ(update_graph(m_home, m_workspace, {})->summary, "5 nodes");
}

}  // namespace
}  // namespace brenvik::graph
