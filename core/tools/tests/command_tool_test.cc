/*
 * Runs run_command against real programs in the fixture's workspace and checks how each ending is
 * written up. The checks cover the layout of stdout, stderr and the exit line, the ok flag, the
 * sandbox name and the stale-graph flag. Further tests cover timeouts and cancellation, refusals
 * that must start nothing, and a working folder that resolves elsewhere than a checked preview
 * showed.
 */
#include "core/tools/command_tool.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/sandbox/runner.h"
#include "core/tools/tests/tools_fixture.h"

namespace brenvik::tools::testing {
namespace {

class RunCommandTest : public ToolsTest {
 protected:
  // Set once before any test in the suite runs, so every run finds the launcher built alongside
  // the tests.
  static void SetUpTestSuite() { ::setenv("BRENVIK_SANDBOX_LAUNCHER", BRENVIK_LAUNCHER, 1); }

  // The outcome names the sandbox in use, and which one applies depends on whether this kernel
  // offers Landlock.
  std::string sandbox_name() const { return sandbox::probe_landlock() ? "landlock" : "none"; }

  Result<ToolOutcome> command(const JsonValue& arguments, std::stop_token cancel = {},
                              const CallPreview* checked = nullptr,
                              std::chrono::seconds timeout = kCommandTimeout) {
    return run_command(context(), arguments, std::move(cancel), checked, timeout);
  }
};

TEST_F(RunCommandTest, EndingsAndTexts) {
  struct Case {
    JsonValue arguments;
    std::string result;
    bool ok;
  };
  // Stdout comes first, then a "[stderr]" block, then the exit line, each separated by a blank
  // line; ok is true only for exit code 0. A non-string item in args (the 3) is dropped, args that
  // is not a list is ignored, and a non-string cwd falls back to the workspace.
  const Case cases[] = {
      {{{"program", "echo"}, {"args", {"hi"}}}, "hi\n\n[exit code 0]", true},
      {{{"program", "sh"}, {"args", {"-c", "echo oops >&2; exit 2"}}},
       "[stderr]\noops\n\n[exit code 2]",
       false},
      {{{"program", "sh"}, {"args", {"-c", "echo out; echo err >&2"}}},
       "out\n\n[stderr]\nerr\n\n[exit code 0]",
       true},
      {{{"program", "sh"}, {"args", {"-c", "kill -KILL $$"}}}, "[killed by a signal]", false},
      {{{"program", "echo"}, {"args", {"-l", 3}}}, "-l\n\n[exit code 0]", true},
      {{{"program", "echo"}, {"args", "not a list"}}, "[exit code 0]", true},
      {{{"program", "pwd"}, {"cwd", 42}}, m_workspace.string() + "\n\n[exit code 0]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.dump());
    // Cleared first, so the check after the run shows that this run marked the graph stale,
    // whatever its ending.
    context().graph_stale->store(false);
    auto outcome = command(c.arguments);
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(outcome->result, c.result);
    EXPECT_EQ(outcome->ok, c.ok);
    EXPECT_EQ(outcome->sandbox, sandbox_name());
    EXPECT_FALSE(outcome->taint_source);
    EXPECT_TRUE(context().graph_stale->load());
  }
}

TEST_F(RunCommandTest, TimeOutAndCancel) {
  auto timed_out =
      command({{"program", "sleep"}, {"args", {"30"}}}, {}, nullptr, std::chrono::seconds(1));
  ASSERT_TRUE(timed_out) << timed_out.error().message();
  EXPECT_EQ(timed_out->result, "[timed out after 1 s]");
  EXPECT_FALSE(timed_out->ok);

  std::stop_source stop;
  // Requests the stop from another thread after 200 ms, while the call is blocked; the jthread
  // joins at the end of the scope.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  auto cancelled = command({{"program", "sleep"}, {"args", {"30"}}}, stop.get_token());
  ASSERT_TRUE(cancelled) << cancelled.error().message();
  // Cancelling a running command yields an outcome with ok false, not an error; the file tools
  // below return a cancelled error instead.
  EXPECT_EQ(cancelled->result, "[cancelled]");
  EXPECT_FALSE(cancelled->ok);
}

TEST_F(RunCommandTest, RefusalsRunNothing) {
  const std::string nul("a\0b", 3);
  struct Case {
    JsonValue arguments;
    std::string error;
  };
  // Each case is refused before anything starts. "zz/../x" fails because zz does not exist, so the
  // path cannot resolve even though it cancels out as text.
  const Case cases[] = {
      {{{"program", nul}}, "argument `program` holds a NUL character"},
      {{{"program", "touch"}, {"args", {"made", nul}}}, "argument `args` holds a NUL character"},
      {{{"program", "touch"}, {"args", {"made"}}, {"cwd", nul}},
       "argument `cwd` holds a NUL character"},
      {{{"args", {"made"}}}, "missing argument `program`"},
      {{{"program", "touch"}, {"args", {"made"}}, {"cwd", "zz/../x"}},
       "path does not resolve: zz/../x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto outcome = command(c.arguments);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), c.error);
  }
  // Started directly, a missing program cannot start; through the helper, the helper says so.
  auto missing = command({{"program", "no-such-program-here"}});
  // Under Landlock the launcher starts first and reports the failed exec as exit code 127. Started
  // directly, the start itself fails and comes back as an error.
  if (sandbox::probe_landlock()) {
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->result,
              "[stderr]\nbrenvik sandbox: cannot run no-such-program-here: No such file or "
              "directory\n\n[exit code 127]");
  } else {
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "cannot start no-such-program-here: No such file or directory");
  }
  // The workspace is still empty, so none of the refused touch calls ran.
  EXPECT_EQ(std::distance(fs::directory_iterator(m_workspace), {}), 0);
}

TEST_F(RunCommandTest, FolderOutsideTheWorkspaceOrMovedSinceTheCheck) {
  fs::create_directories(m_workspace / "sub");
  // No cwd, or one inside the workspace, gives nullopt; a cwd outside gives its resolved absolute
  // path, here reached through "..".
  EXPECT_EQ(command_cwd_outside_workspace(context(), {{"program", "ls"}}), std::nullopt);
  EXPECT_EQ(command_cwd_outside_workspace(context(), {{"program", "ls"}, {"cwd", "sub"}}),
            std::nullopt);
  EXPECT_EQ(command_cwd_outside_workspace(context(), {{"program", "ls"}, {"cwd", "../outside"}}),
            m_outside.string());
  EXPECT_EQ(command_cwd_outside_workspace(context(), {{"program", "ls"}, {"cwd", "/"}}), "/");

  CallPreview checked;
  // A preview as if judged while sub was a real folder; sub is then swapped for a link to the
  // outside folder.
  checked.display = {{"cwd", (m_workspace / "sub").string()}};
  fs::remove(m_workspace / "sub");
  fs::create_directory_symlink(m_outside, m_workspace / "sub");
  auto moved = command({{"program", "touch"}, {"args", {"made"}}, {"cwd", "sub"}}, {}, &checked);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(), "the folder now resolves to " + m_outside.string() +
                                         ", not to " + (m_workspace / "sub").string() +
                                         " as checked; nothing was done");
  EXPECT_FALSE(fs::exists(m_outside / "made"));
}

}  // namespace
}  // namespace brenvik::tools::testing
