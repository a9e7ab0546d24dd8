// The graph tools through `brenvik-harness tool`, the program itself confining the stand-in.

#include "harness/tests/agent_run_support.h"

namespace brenvik::harness_test {
namespace {

namespace fs = std::filesystem;

// Runs single graph tool calls through the harness's `tool` command against a shell script named
// graphify, which the BRENVIK_GRAPHIFY environment variable points at, and checks the JSON outcome
// on the last output line. A query returns what the script printed. A call lacking a required
// argument fails without running. A program path that does not exist is reported as the graph not
// being installed.
class GraphToolCommand : public AgentRun {};

TEST_F(GraphToolCommand, AQueryUpdatesFirstThenAnswers) {
  const fs::path standin = fs::path(path("standin")) / "bin" / "graphify";
  fs::create_directories(standin.parent_path());
  // The script answers `update` by writing an empty graph.json into $GRAPHIFY_OUT and printing a
  // node count. For anything else it echoes its second argument, so the expected "answer to who
  // calls main" shows the question was passed as that argument.
  std::ofstream(standin) << "#!/bin/sh\n"
                            "if [ \"$1\" = update ]; then echo '{}' > \"$GRAPHIFY_OUT/graph.json\";"
                            " echo '[graphify watch] 3 nodes'; exit 0; fi\n"
                            "echo \"answer to $2\"\n";
  // owner_all includes execute for the owner; without it the script could not be started as a
  // program.
  fs::permissions(standin, fs::perms::owner_all);
  const std::string env = "BRENVIK_GRAPHIFY=" + standin.string();

  Output asked = harness({"tool", "--data", path("data"), "--workspace", path("work"),
                          "graph_query", R"({"question": "who calls main"})"},
                         {env});
  ASSERT_EQ(asked.status, 0);
  EXPECT_EQ(asked.lines.back()["outcome"]["result"], "answer to who calls main\n");
  EXPECT_EQ(asked.lines.back()["outcome"]["ok"], true);
  EXPECT_EQ(asked.lines.back()["outcome"]["taint_source"], nullptr);

  Output missing = harness(
      {"tool", "--data", path("data"), "--workspace", path("work"), "graph_path", R"({"to": "b"})"},
      {env});
  // graph_path is given only `to`, so the outcome is the missing-argument message naming `from`,
  // with ok false.
  EXPECT_EQ(missing.lines.back()["outcome"]["result"], "missing argument `from`");
  EXPECT_EQ(missing.lines.back()["outcome"]["ok"], false);

  Output absent = harness({"tool", "--data", path("data"), "--workspace", path("work"),
                           "graph_explain", R"({"name": "main"})"},
                          {"BRENVIK_GRAPHIFY=" + path("nothing-here")});
  EXPECT_EQ(absent.lines.back()["outcome"]["result"],
            "the knowledge graph is not installed; run `brenvik graph install`");
}

}  // namespace
}  // namespace brenvik::harness_test
