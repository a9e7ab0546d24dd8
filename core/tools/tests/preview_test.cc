/*
 * Tests describe_tool_call, which turns a tool name and its JSON arguments into a CallPreview
 * before anything runs. A preview holds a risk level, a target (a path, command, host or none), a
 * display object for the person approving, and whether a sandbox is available. PreviewTest wraps
 * the call, and error_of reduces a result to its error text or "ok". The cases cover each built-in
 * tool's risk, target and summary, the order in which argument errors are found, cut content
 * previews, command and HTTP details, package installs, and changes of activity level under a
 * vertical.
 */
#include "core/tools/preview.h"

#include <gtest/gtest.h>

#include "core/sandbox/runner.h"
#include "core/tools/tests/tools_fixture.h"
#include "core/vertical/vertical.h"
#include "store/append.h"

namespace brenvik::tools::testing {
namespace {

// For example, lines(3) is "l1\nl2\nl3\n". Each line differs, so the end of a cut preview shows
// exactly where it stopped.
std::string lines(int count) {
  std::string out;
  for (int i = 1; i <= count; ++i)
    out += "l" + std::to_string(i) + "\n";
  return out;
}

class PreviewTest : public ToolsTest {
 protected:
  Result<CallPreview> preview(std::string_view name, const JsonValue& arguments) {
    return describe_tool_call(context(), name, arguments);
  }
  std::string error_of(std::string_view name, const JsonValue& arguments) {
    auto p = preview(name, arguments);
    return p ? "ok" : p.error().message();
  }
  std::string ws() const { return m_workspace.string(); }
};

TEST_F(PreviewTest, RiskTargetAndSummaryByTool) {
  struct Case {
    const char* tool;
    JsonValue arguments;
    Risk risk;
    ActionTarget target;
    std::string summary;
  };
  write(m_workspace / "a.txt", "x");
  // A path that is not a string, or no path at all, falls back to the workspace for list_files and
  // search_files. Tools with no path of their own also target the workspace, except memory_add,
  // which has NoTarget. plan tools accept null arguments. graph_path is previewed without checking
  // `to`. Each display here holds only the summary.
  const Case cases[] = {
      {"read_file",
       {{"path", "a.txt"}},
       Risk::Read,
       PathTarget{ws() + "/a.txt"},
       "Read " + ws() + "/a.txt"},
      {"list_files", {{"path", 3}}, Risk::Read, PathTarget{ws()}, "Look inside " + ws()},
      {"search_files",
       {{"path", "sub"}},
       Risk::Read,
       PathTarget{ws() + "/sub"},
       "Look inside " + ws() + "/sub"},
      {"memory_add", {{"text", "tea"}}, Risk::WriteReversible, NoTarget{}, "Remember: tea"},
      {"memory_search", JsonValue::object(), Risk::Read, PathTarget{ws()}, "Search memory"},
      {"skill_read",
       {{"name", "cooking"}},
       Risk::Read,
       PathTarget{ws()},
       "Read the skill `cooking`"},
      {"plan_set", nullptr, Risk::Read, PathTarget{ws()}, "Update the plan"},
      {"plan_step", nullptr, Risk::Read, PathTarget{ws()}, "Update the plan"},
      {"graph_path",
       {{"from", "a"}},
       Risk::Read,
       PathTarget{ws()},
       "Ask the workspace knowledge graph"},
      {"search_files", JsonValue::object(), Risk::Read, PathTarget{ws()}, "Look inside " + ws()},
  };
  for (const Case& c : cases) {
    auto p = preview(c.tool, c.arguments);
    ASSERT_TRUE(p) << c.tool << ": " << p.error().message();
    EXPECT_EQ(p->risk, c.risk) << c.tool;
    EXPECT_EQ(p->display, (JsonValue{{"summary", c.summary}})) << c.tool;
    EXPECT_FALSE(p->sandbox_available);
    // index() compares which alternative the variant holds; the path itself is compared only for
    // PathTarget.
    EXPECT_EQ(p->target.index(), c.target.index()) << c.tool;
    if (auto* path = std::get_if<PathTarget>(&c.target)) {
      EXPECT_EQ(std::get<PathTarget>(p->target).path, path->path) << c.tool;
    }
  }
}

TEST_F(PreviewTest, ArgumentErrorsInTheOrderRead) {
  struct Case {
    const char* tool;
    JsonValue arguments;
    const char* message;
  };
  // Only the first problem in reading order is reported. write_file reads path before content, so
  // a missing path wins over a bad content. The path with many ".." climbs to the root, then meets
  // "x/.." under a missing x and fails to resolve before content is read. A bad URL scheme is
  // reported ahead of everything else. Names that only resemble MCP tools, or name an unconnected
  // server, are unknown.
  const Case cases[] = {
      {"read_file", JsonValue::object(), "missing argument `path`"},
      {"write_file", {{"content", "x"}}, "missing argument `path`"},
      {"write_file",
       {{"path", "../../../../../../../../x/../y"}, {"content", 1}},
       "path does not resolve: ../../../../../../../../x/../y"},
      {"write_file", {{"path", "new.txt"}}, "missing argument `content`"},
      {"run_command", {{"args", {"a"}}}, "missing argument `program`"},
      {"http_request", {{"url", "ftp://example.com/x"}}, "only http and https URLs are allowed"},
      {"http_request", JsonValue::object(), "missing argument `url`"},
      {"memory_add", JsonValue::object(), "missing argument `text`"},
      {"skill_read", {{"name", 1}}, "missing argument `name`"},
      {"activity_level",
       {{"level", "x"}},
       "this session is not in a vertical with levels of activity"},
      {"delete_file", JsonValue::object(), "unknown tool `delete_file`"},
      {"mcp_x", JsonValue::object(), "unknown tool `mcp_x`"},
      {"mcp__s__t", JsonValue::object(), "unknown tool `mcp__s__t`"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_of(c.tool, c.arguments), c.message) << c.tool;
}

TEST_F(PreviewTest, WriteFileShowsWhatItReplacesAndACutPreview) {
  // The new file's parent directories do not exist yet, which is allowed.
  auto created = preview("write_file", {{"path", "new/dir/f.txt"}, {"content", lines(41)}});
  ASSERT_TRUE(created);
  std::string path = ws() + "/new/dir/f.txt";
  // The byte count is taken from the whole content, not from the cut preview.
  EXPECT_EQ(created->display["summary"],
            "Create " + path + " (" + std::to_string(lines(41).size()) + " bytes)");
  EXPECT_EQ(created->display["path"], path);
  EXPECT_EQ(created->display["replaces_existing"], false);
  std::string shown = created->display["content_preview"];
  // 41 lines are cut to 40, followed by an ellipsis line.
  EXPECT_TRUE(shown.ends_with("l40\n\u2026")) << shown;
  EXPECT_EQ(created->risk, Risk::WriteReversible);

  write(m_workspace / "f.txt", "old");
  // Exactly 40 lines fit. The trailing newline is dropped and no ellipsis is added.
  auto replaced = preview("write_file", {{"path", "f.txt"}, {"content", lines(40)}});
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->display["summary"],
            "Replace " + ws() + "/f.txt (" + std::to_string(lines(40).size()) + " bytes)");
  EXPECT_EQ(replaced->display["replaces_existing"], true);
  EXPECT_TRUE(replaced->display["content_preview"].get<std::string>().ends_with("l40"));
}

TEST_F(PreviewTest, RunCommandShowsProgramFolderAndSandbox) {
  // A cwd that is not a string falls back to the workspace. The summary joins program and
  // arguments with a space, hence the trailing space when there are no arguments.
  auto p = preview("run_command", {{"program", "ls"}, {"cwd", 42}});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->display["summary"], "Run: ls ");
  EXPECT_EQ(p->display["args"], JsonValue::array());
  EXPECT_EQ(p->display["cwd"], ws());
  EXPECT_EQ(p->display["program"], "ls");
  // Whether a sandbox is offered depends on the Landlock probe at run time, so both outcomes are
  // accepted.
  bool landlock = sandbox::probe_landlock();
  EXPECT_EQ(p->sandbox_available, landlock);
  EXPECT_EQ(p->display["sandbox"], landlock
                                       ? "landlock: writes limited to the workspace, no network"
                                       : "none: the command runs with your full permissions");
  auto target = std::get<CommandTarget>(p->target);
  EXPECT_EQ(target.program, "ls");

  auto with =
      preview("run_command", {{"program", "git"}, {"args", {"commit", 1, "-m x"}}, {"cwd", "sub"}});
  ASSERT_TRUE(with);
  EXPECT_EQ(with->display["summary"], "Run: git commit -m x");
  EXPECT_EQ(with->display["cwd"], ws() + "/sub");
  // Non-string arguments are skipped, and "-m x" stays a single argument.
  EXPECT_EQ(std::get<CommandTarget>(with->target).args,
            (std::vector<std::string>{"commit", "-m x"}));
}

TEST_F(PreviewTest, HttpRequestAndPackages) {
  // The method is upper-cased. The summary keeps the URL as given, but the target host is
  // lower-cased and has no port. The body preview is cut at 20 lines.
  auto post =
      preview("http_request",
              {{"url", "https://Example.COM:8443/a"}, {"method", "post"}, {"body", lines(25)}});
  ASSERT_TRUE(post);
  EXPECT_EQ(post->risk, Risk::Network);
  EXPECT_EQ(post->display["summary"], "POST https://Example.COM:8443/a");
  EXPECT_EQ(std::get<HostTarget>(post->target).host, "example.com");
  EXPECT_TRUE(post->display["body_preview"].get<std::string>().ends_with("l20\n\u2026"));
  auto get = preview("http_request", {{"url", "http://h/"}});
  ASSERT_TRUE(get);
  // With no body, body_preview is present as null.
  EXPECT_EQ(get->display, (JsonValue{{"body_preview", nullptr}, {"summary", "GET http://h/"}}));

  // Without packages, only the environment is created, inside the workspace at .venv-brenvik.
  auto none = preview("python_packages", JsonValue::object());
  ASSERT_TRUE(none);
  EXPECT_EQ(none->display["summary"], "Create the Python environment");
  EXPECT_EQ(none->display["content_preview"],
            "into " + ws() +
                "/.venv-brenvik\n(no packages: only the environment)\nPackages are "
                "code written by other people. They run when your code imports them.");
  auto two = preview("python_packages", {{"packages", {"numpy", "pandas==2.1"}}});
  ASSERT_TRUE(two);
  EXPECT_EQ(two->display["summary"], "Install Python packages from PyPI: numpy, pandas==2.1");
  EXPECT_EQ(two->display["packages"], (JsonValue{"numpy", "pandas==2.1"}));
  // Package installs target pypi.org, and the content preview lists one package per line.
  EXPECT_EQ(std::get<HostTarget>(two->target).host, "pypi.org");
  EXPECT_NE(two->display["content_preview"].get<std::string>().find("\nnumpy\npandas==2.1\n"),
            std::string::npos);
}

TEST_F(PreviewTest, ActivityLevelUpShowsTheAnswersAndDownIsARead) {
  Vertical v = parse_vertical(R"({"name":"lab","version":"1","levels":[{"name":"basic"},
      {"name":"trusted","description":"More room.","checklist":["Who?","Why?","When?"],"valid_minutes":30},
      {"name":"flat"}]})")
                   .value();
  // The context holds a pointer to the local vertical, so the vertical must outlive the previews
  // below.
  m_context->vertical = &v;
  EXPECT_EQ(error_of("activity_level", {{"level", "root"}}),
            "there is no level `root`. The levels are: basic, trusted, flat");
  EXPECT_EQ(error_of("activity_level", JsonValue::object()), "missing argument `level`");

  // Checklist answers are matched by item text. A string answer is shown untrimmed; an empty
  // string or a non-string is shown as "(not answered)" in the display and upper-cased in
  // content_preview.
  auto up = preview(
      "activity_level",
      {{"level", "trusted"}, {"checklist", {{"Who?", "  yes  "}, {"Why?", ""}, {"When?", 3}}}});
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(up->risk, Risk::WriteIrreversible);
  EXPECT_TRUE(std::holds_alternative<NoTarget>(up->target));
  EXPECT_EQ(up->display,
            (JsonValue{{"summary", "Raise the activity level to `trusted`. More room."},
                       {"level", "trusted"},
                       {"checklist",
                        {{{"answer", "  yes  "}, {"item", "Who?"}},
                         {{"answer", ""}, {"item", "Why?"}},
                         {{"answer", "(not answered)"}, {"item", "When?"}}}},
                       {"valid_minutes", 30},
                       {"content_preview",
                        "Who?\n    \u2192 yes\nWhy?\n    \u2192 (NOT ANSWERED)\nWhen?\n    \u2192 "
                        "(NOT ANSWERED)\nIf you approve, this level lasts 30 minutes for this "
                        "session.\nApprove only if every answer above is what you said and is "
                        "true."}}));
  // A level without valid_minutes lasts for the rest of the session, and valid_minutes is null.
  auto flat = preview("activity_level", {{"level", "flat"}});
  ASSERT_TRUE(flat);
  EXPECT_EQ(flat->display["content_preview"],
            "If you approve, this level lasts for the rest of this session.\nApprove only if "
            "every answer above is what you said and is true.");
  EXPECT_EQ(flat->display["valid_minutes"], nullptr);

  // Asking for basic, the first level, is previewed as lowering. It has Read risk, only a summary,
  // and the workspace as target.
  auto same = preview("activity_level", {{"level", "basic"}});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->risk, Risk::Read);
  EXPECT_EQ(same->display, (JsonValue{{"summary", "Lower the activity level to basic"}}));
  EXPECT_EQ(std::get<PathTarget>(same->target).path, ws());

  // A vertical left with one level is treated the same as one with no levels at all.
  v.levels.resize(1);
  EXPECT_EQ(error_of("activity_level", {{"level", "basic"}}),
            "this session is not in a vertical with levels of activity");
}

}  // namespace
}  // namespace brenvik::tools::testing
