/*
 * Tests the graph_query, graph_explain and graph_path tools as run by the executor, with
 * BRENVIK_GRAPHIFY pointing at a small shell script. The script appends its first argument to a
 * `calls` file and answers `update` by writing an empty graph.json; other commands just echo their
 * arguments. The `calls` log therefore shows which commands ran and in what order. The tests check
 * that an update runs only while the context's graph_stale flag is set, that a file write sets the
 * flag again, and that the flag is cleared when the program cannot be run.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/graph/graph.h"
#include "core/tools/tests/tools_fixture.h"

namespace brenvik::tools::testing {
namespace {

// The graph tools through the executor, with a stand-in program that logs each command.
class GraphToolsTest : public ToolsTest {
 protected:
  // The launcher path comes from a build-time define and is set once, before any test of the suite
  // runs a tool.
  static void SetUpTestSuite() { ::setenv("BRENVIK_SANDBOX_LAUNCHER", BRENVIK_LAUNCHER, 1); }

  void SetUp() override {
    ToolsTest::SetUp();
    m_standin = m_root / "standin" / "bin" / "graphify";
    // For any command other than `update`, the script prints "$1: $2 $3". For example, graph_path
    // with from a and to b gives "path: a b".
    write(m_standin,
          "#!/bin/sh\necho \"$1\" >> \"$GRAPHIFY_OUT/calls\"\n"
          "if [ \"$1\" = update ]; then echo '{}' > \"$GRAPHIFY_OUT/graph.json\"; "
          "echo '[graphify watch] 4 nodes'; exit 0; fi\n"
          "echo \"$1: $2 $3\"\n");
    // owner_all includes the execute bit; without it the script could not be launched at all.
    fs::permissions(m_standin, fs::perms::owner_all);
    ::setenv("BRENVIK_GRAPHIFY", m_standin.c_str(), 1);
    // Every `calls` log below therefore starts with "update".
    m_context->graph_stale->store(true);  // as at the start of a run
  }
  // Only the program variable is removed; the launcher variable stays for the whole suite.
  void TearDown() override { ::unsetenv("BRENVIK_GRAPHIFY"); }

  // The script writes to $GRAPHIFY_OUT, so this read only finds the log if the tool sets that
  // variable to this graph directory.
  std::string calls() { return read(graph::graph_dir(context().data_home, m_workspace) / "calls"); }

  fs::path m_standin;
};

// The query result shows the tool passes the question followed by --graph. The second call finds
// the flag cleared and skips the update. The write_file call sets it again, so graph_path updates
// first.
TEST_F(GraphToolsTest, TheFirstCallOfARunUpdatesAndAWriteMakesItStale) {
  auto first = run("graph_query", {{"question", "what calls main"}});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->result, "query: what calls main --graph\n");
  EXPECT_TRUE(first->ok);
  EXPECT_EQ(first->taint_source, std::nullopt);
  EXPECT_EQ(calls(), "update\nquery\n");

  EXPECT_EQ(run("graph_explain", {{"name", "main"}})->result, "explain: main --graph\n");
  EXPECT_EQ(calls(), "update\nquery\nexplain\n");

  ASSERT_TRUE(run("write_file", {{"path", "a.txt"}, {"content", "x"}}));
  auto path = run("graph_path", {{"from", "a"}, {"to", "b"}});
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(path->result, "path: a b\n");
  EXPECT_EQ(calls(), "update\nquery\nexplain\nupdate\npath\n");
}

// The update happens before the arguments are checked: a non-string `from` fails, yet "update" is
// already logged. Later failures find the flag cleared and add nothing.
TEST_F(GraphToolsTest, ArgumentsAreReadAfterTheUpdate) {
  auto missing = run("graph_path", {{"from", 3}, {"to", "b"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing argument `from`");
  EXPECT_EQ(calls(), "update\n");
  EXPECT_EQ(run("graph_path", {{"from", "a"}}).error().message(), "missing argument `to`");
  EXPECT_EQ(run("graph_query", JsonValue::object()).error().message(),
            "missing argument `question`");
  EXPECT_EQ(run("graph_explain", JsonValue::object()).error().message(), "missing argument `name`");
  EXPECT_EQ(calls(), "update\n");
}

// The path names a file that does not exist. The call fails with an install hint, and graph_stale
// is still cleared.
TEST_F(GraphToolsTest, NotInstalledAndAFailedUpdateClearTheFlag) {
  ::setenv("BRENVIK_GRAPHIFY", (m_root / "missing").c_str(), 1);
  auto out = run("graph_query", {{"question", "q"}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(),
            "the knowledge graph is not installed; run `brenvik graph install`");
  EXPECT_FALSE(m_context->graph_stale->load());
}

}  // namespace
}  // namespace brenvik::tools::testing
