/*
 * Exercises read_file, list_files, search_files and write_file through the fixture's run helper
 * and execute_tool, using a temporary workspace and a separate outside folder. The cases pin exact
 * result texts and error messages, the size, line and entry caps, the taint on content read from
 * outside, and what write_file keeps for undo. Several tests judge a call with describe_tool_call,
 * swap a folder or file for a link, and expect the run given that preview to refuse. Others check
 * that the data home is refused and that only its demo folder works as a workspace.
 */
#include "core/tools/file_tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/tools/paths.h"
#include "core/tools/preview.h"
#include "core/tools/tests/tools_fixture.h"
#include "ledger/hash.h"
#include "store/ledger_reads.h"

namespace brenvik::tools::testing {
namespace {

// Flattens a result into one string for comparison: the error message, or a marked text of the
// success, so an unexpected success fails visibly.
std::string error_of(const Result<ToolOutcome>& outcome) {
  return outcome ? "(succeeded: " + outcome->result + ")" : outcome.error().message();
}

using ReadFileTest = ToolsTest;

TEST_F(ReadFileTest, LimitsKindsAndMarker) {
  // 262144 bytes is the read limit named in the error below: a file of exactly that size is read
  // whole, and one byte more is refused.
  write(m_workspace / "at_limit", std::string(262144, 'a'));
  write(m_workspace / "over_limit", std::string(262145, 'a'));
  // The split literal stops the hex escape from taking the b as a further digit.
  write(m_workspace / "bad_utf8",
        "a\xff"
        "b");
  write(m_outside / "secret.txt", "outside");
  // A link inside the workspace that leads out, so a relative path can end outside it.
  fs::create_directory_symlink(m_outside, m_workspace / "out");
  // A named pipe, which the expected error shows is refused as not a file.
  ASSERT_EQ(::mkfifo((m_workspace / "fifo").c_str(), 0600), 0);

  const std::string w = m_workspace.string();
  const std::string o = m_outside.string();
  const std::string marker(kUntrustedMarker);
  struct Case {
    std::string path;
    Result<std::string> result;
    std::optional<std::string> taint;
  };
  // Reading outside the workspace is allowed, whether by an absolute path or through the out link.
  // The text then gets the untrusted marker in front and a taint source naming the resolved file.
  // An invalid byte comes back as the replacement sequence shown. A path holding an embedded NUL,
  // 10 bytes long, is refused.
  const Case cases[] = {
      {"at_limit", std::string(262144, 'a'), std::nullopt},
      {"over_limit",
       fail(w + "/over_limit is 262145 bytes; the limit is 262144. Use search_files to find the "
                "part you need."),
       std::nullopt},
      {"bad_utf8",
       std::string("a\xef\xbf\xbd"
                   "b"),
       std::nullopt},
      {".", fail(w + " is not a file"), std::nullopt},
      {"fifo", fail(w + "/fifo is not a file"), std::nullopt},
      {"missing", fail("cannot read " + w + "/missing: No such file or directory (os error 2)"),
       std::nullopt},
      {o + "/secret.txt", marker + "outside", "file outside the workspace: " + o + "/secret.txt"},
      {"out/secret.txt", marker + "outside", "file outside the workspace: " + o + "/secret.txt"},
      {std::string("at_limit\0x", 10), fail("argument `path` holds a NUL character"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto outcome = run("read_file", {{"path", c.path}});
    // Error cases compare only the message; the other fields are checked on successes.
    if (!c.result) {
      EXPECT_EQ(error_of(outcome), c.result.error().message());
      continue;
    }
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(outcome->result, *c.result);
    EXPECT_TRUE(outcome->ok);
    EXPECT_EQ(outcome->taint_source, c.taint);
    // Reads never leave an undo path.
    EXPECT_FALSE(outcome->undo_path);
  }
}

TEST_F(ReadFileTest, MissingPathAndUnknownNames) {
  // A non-string path counts as missing, and tool names match exactly, so a change of case or an
  // mcp-style name is unknown here.
  EXPECT_EQ(error_of(run("read_file", {{"path", 5}})), "missing argument `path`");
  for (const char* name : {"READ_FILE", "mcp__", "mcp__x__y", "delete_file"})
    EXPECT_EQ(error_of(run(name, {{"path", "a"}})), "unknown tool `" + std::string(name) + "`");
}

TEST_F(ReadFileTest, PathThatResolvesElsewhereThanCheckedIsRefused) {
  // A folder inside the workspace, judged there, then swapped for a link that leads out: the read
  // tools must not reach what the judged preview did not show.
  write(m_workspace / "sub" / "notes.txt", "inside");
  write(m_outside / "notes.txt", "outside secret");
  struct Case {
    std::string tool;
    JsonValue arguments;
    std::string resolved;
  };
  const Case cases[] = {
      {"read_file", {{"path", "sub/notes.txt"}}, (m_outside / "notes.txt").string()},
      {"list_files", {{"path", "sub"}}, m_outside.string()},
      {"search_files", {{"query", "secret"}, {"path", "sub"}}, m_outside.string()},
  };
  std::vector<CallPreview> checked;
  // Each call is judged first, while sub is still a real folder, and each preview keeps the path
  // it showed.
  for (const auto& c : cases)
    checked.push_back(*describe_tool_call(context(), c.tool, c.arguments));
  fs::remove_all(m_workspace / "sub");
  fs::create_directory_symlink(m_outside, m_workspace / "sub");
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].tool);
    // The path the preview showed, which the refusal quotes beside where the path resolves now.
    const auto& shown = std::get<PathTarget>(checked[i].target).path;
    EXPECT_EQ(error_of(run(cases[i].tool, cases[i].arguments, &checked[i])),
              "the path now resolves to " + cases[i].resolved + ", not to " + shown +
                  " as checked; nothing was done");
  }
  // Without a judged preview the calls work as before.
  EXPECT_TRUE(run("read_file", {{"path", "sub/notes.txt"}}));
}

using ListFilesTest = ToolsTest;

TEST_F(ListFilesTest, SortedMarkedAndCapped) {
  write(m_workspace / "a.txt", "");
  fs::create_directories(m_workspace / "a");
  write(m_workspace / ".hidden", "");
  write(m_workspace / "b\xff", "");
  fs::create_directory_symlink(m_outside, m_workspace / "dirlink");
  fs::create_symlink(m_workspace / "nowhere", m_workspace / "dangling");
  // Names come sorted, hidden ones included. Folders, and a link to a folder, end in "/"; a
  // dangling link is listed plainly; the invalid byte in the name is replaced.
  auto listed = run("list_files", JsonValue::object());
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(listed->result, ".hidden\na.txt\na/\nb\xef\xbf\xbd\ndangling\ndirlink/");

  fs::create_directories(m_workspace / "many");
  // 501 files against a cap of 500: the first 500 in order, then a line counting the one left out.
  // The 500 breaks are 499 between entries plus one before that line.
  for (int i = 0; i < 501; ++i)
    write(m_workspace / "many" / ("f" + std::to_string(1000 + i)), "");
  listed = run("list_files", {{"path", "many"}});
  ASSERT_TRUE(listed);
  EXPECT_EQ(std::count(listed->result.begin(), listed->result.end(), '\n'), 500);
  EXPECT_TRUE(listed->result.starts_with("f1000\nf1001\n"));
  EXPECT_TRUE(listed->result.ends_with("\nf1499\n[1 more entries not shown]"));

  fs::create_directories(m_workspace / "empty");
  listed = run("list_files", {{"path", "empty"}});
  ASSERT_TRUE(listed);
  // An empty folder lists as empty text, not as an error.
  EXPECT_EQ(listed->result, "");

  // A missing folder and a plain file both fail with the system's error text and number.
  EXPECT_EQ(
      error_of(run("list_files", {{"path", "nope"}})),
      "cannot list " + m_workspace.string() + "/nope: No such file or directory (os error 2)");
  EXPECT_EQ(error_of(run("list_files", {{"path", "a.txt"}})),
            "cannot list " + m_workspace.string() + "/a.txt: Not a directory (os error 20)");
}

using SearchFilesTest = ToolsTest;

TEST_F(SearchFilesTest, MatchesSkipsAndOrder) {
  write(m_workspace / "notes.txt", "one\n  a todo here  \nTodo two\nnothing\nTODO");
  write(m_workspace / "b" / "x.txt", "todo in b");
  write(m_workspace / "c" / "x.txt", "todo in c");
  write(m_workspace / "c" / "d" / "x.txt", "todo in c/d");
  // Folders with these names are skipped; build is not among them and is searched.
  for (const char* skipped : {".git", "dist", ".venv", "target", "node_modules"})
    write(m_workspace / skipped / "x.txt", "todo skipped");
  write(m_workspace / "build" / "x.txt", "todo in build");
  // A file of exactly 1048576 bytes is searched and one of a byte more is not; the match in big
  // sits at its very end.
  write(m_workspace / "big", std::string(1048576 - 4, 'a') + "todo");
  write(m_workspace / "too_big", "todo" + std::string(1048577 - 4, 'a'));
  // A NUL byte keeps this file out of the results.
  write(m_workspace / "binary", std::string("todo\0", 5));
  // Neither link is followed and the fifo adds nothing, so none of these three gives a match.
  fs::create_symlink(m_workspace / "notes.txt", m_workspace / "link");
  fs::create_directory_symlink(m_workspace / "b", m_workspace / "dirlink");
  ASSERT_EQ(::mkfifo((m_workspace / "fifo").c_str(), 0600), 0);

  auto found = run("search_files", {{"query", "TODO"}});
  ASSERT_TRUE(found) << found.error().message();
  // big's single line is cut to 200 characters, so the matched text at its end does not show.
  EXPECT_EQ(found->result, "big:1: " + std::string(200, 'a') +
                               "\n"
                               "notes.txt:2: a todo here\n"
                               "notes.txt:3: Todo two\n"
                               "notes.txt:5: TODO\n"
                               "c/x.txt:1: todo in c\n"
                               "c/d/x.txt:1: todo in c/d\n"
                               "build/x.txt:1: todo in build\n"
                               "b/x.txt:1: todo in b");
  // Results from inside the workspace carry no taint.
  EXPECT_FALSE(found->taint_source);

  found = run("search_files", {{"query", "todo"}, {"path", "c"}});
  ASSERT_TRUE(found);
  // Paths in the result are relative to the folder searched.
  EXPECT_EQ(found->result, "x.txt:1: todo in c\nd/x.txt:1: todo in c/d");
}

// A walk of 200,000 files ends with the cancelled error soon after the run's stop, whether the
// stop comes before the walk or during it; listing a folder stops the same way.
TEST_F(SearchFilesTest, AStopEndsTheWalkPromptly) {
  const std::string line = "nothing to find here\n";
  for (int folder = 0; folder < 100; ++folder) {
    const fs::path dir = m_workspace / ("d" + std::to_string(folder));
    fs::create_directory(dir);
    for (int file = 0; file < 2000; ++file) {
      // O_EXCL turns a file that already exists under that name into an assertion failure instead
      // of reusing it.
      int fd = ::open((dir / ("f" + std::to_string(file))).c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
      ::close(fd);
    }
  }
  const JsonValue query = {{"query", "needle"}};
  const Error cancelled("cancelled", ErrorKind::Cancelled);
  for (const char* tool : {"search_files", "list_files"}) {
    std::stop_source early;
    // The stop is requested before the call, and both tools must end with the cancelled error
    // rather than a result.
    early.request_stop();
    auto stopped = execute_tool(context(), tool, query, early.get_token(), nullptr);
    ASSERT_FALSE(stopped) << tool;
    EXPECT_EQ(stopped.error(), cancelled) << tool;
  }

  // The whole walk, unstopped, as fast as this machine is at the moment: a prompt stop ends the
  // walk in a small part of that, however busy the machine (a fixed bound flakes under load).
  using Clock = std::chrono::steady_clock;
  const auto whole_started = Clock::now();
  // The time of the unstopped walk sets the scale for the check at the end.
  auto whole = execute_tool(context(), "search_files", query, std::stop_token(), nullptr);
  const auto whole_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - whole_started).count();
  ASSERT_TRUE(whole) << whole.error().message();

  std::stop_source stop;
  // Held as a raw tick count so it fits in std::atomic; the stopper thread writes it, and it is
  // read here after the join.
  std::atomic<Clock::rep> stopped_at{0};
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stopped_at = Clock::now().time_since_epoch().count();
    stop.request_stop();
  });
  auto walked = execute_tool(context(), "search_files", query, stop.get_token(), nullptr);
  const auto ended = Clock::now();
  stopper.join();
  ASSERT_FALSE(walked) << walked->result;
  EXPECT_EQ(walked.error(), cancelled);
  const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(
      ended - Clock::time_point(Clock::duration(stopped_at.load())));
  // The time from the stop to the end must be under a quarter of the whole walk.
  EXPECT_LT(late.count(), whole_ms / 4)
      << "ended " << late.count() << " ms after the stop; the whole walk took " << whole_ms
      << " ms";
}

TEST_F(SearchFilesTest, WorkspaceStoredAsALinkIsSearched) {
  // The workspace is kept as the person gave it, which may be a link to the real folder; only
  // links met inside the walk are left alone.
  write(m_workspace / "notes.txt", "a todo here");
  fs::create_directory_symlink(m_outside, m_workspace / "out");
  write(m_outside / "x.txt", "todo outside");
  const fs::path link = m_root / "ws-link";
  // The workspace path itself is a link to the real folder and is searched. The out link met
  // inside is not followed, so x.txt outside is not found.
  fs::create_directory_symlink(m_workspace, link);
  ToolContext through_link = context();
  through_link.workspace = link;
  auto found = execute_tool(through_link, "search_files", {{"query", "todo"}}, {}, nullptr);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->result, "notes.txt:1: a todo here");
}

TEST_F(SearchFilesTest, EmptyQueryMissingRootCapsAndUnicode) {
  write(m_workspace / "f", "\xc3\x84pfel und Birnen\nNUL\xff line \xce\xa3\n");
  // An empty query has its own error, distinct from a missing query.
  EXPECT_EQ(error_of(run("search_files", {{"query", ""}})), "query is empty");
  EXPECT_EQ(error_of(run("search_files", {{"path", "."}})), "missing argument `query`");
  // A missing folder and a file given as the root both give "No matches." rather than an error.
  for (const char* root : {"nope", "f"}) {
    auto found = run("search_files", {{"query", "x"}, {"path", root}});
    ASSERT_TRUE(found);
    EXPECT_EQ(found->result, "No matches.");
  }
  // Case folding reaches beyond ASCII: the query in another letter case still finds the line.
  auto found = run("search_files", {{"query", "\xc3\xa4PFEL"}});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->result, "f:1: \xc3\x84pfel und Birnen");
  found = run("search_files", {{"query", "\xcf\x83"}});  // small sigma finds the capital
  ASSERT_TRUE(found);
  EXPECT_EQ(found->result, "f:2: NUL\xef\xbf\xbd line \xce\xa3");
  // A single space as the query matches both lines, since each holds a space inside it.
  found = run("search_files", {{"query", " "}});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->result, "f:1: \xc3\x84pfel und Birnen\nf:2: NUL\xef\xbf\xbd line \xce\xa3");

  // The line trimmed to "match" plus 300 x's is 305 characters; cutting it to 200 leaves 195 x's.
  std::string long_line = "  match" + std::string(300, 'x');
  std::string two_hundred;
  for (int i = 0; i < 200; ++i)
    two_hundred += "match " + std::to_string(i) + "\n";
  write(m_workspace / "g" / "long", long_line);
  write(m_workspace / "h" / "two_hundred", two_hundred);
  found = run("search_files", {{"query", "MATCH"}, {"path", "g"}});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->result, "long:1: match" + std::string(195, 'x'));
  found = run("search_files", {{"query", "match"}, {"path", "h"}});
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->result.ends_with("two_hundred:200: match 199\n[more matches not shown]"));
  EXPECT_EQ(std::count(found->result.begin(), found->result.end(), '\n'), 200);
}

TEST_F(SearchFilesTest, EndOfLinesAndLineNumbers) {
  write(m_workspace / "f", "x\r\n\nab\nxab\n\nab");
  auto found = run("search_files", {{"query", "ab"}});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->result, "f:3: ab\nf:4: xab\nf:6: ab");
}

using WriteFileTest = ToolsTest;

TEST_F(WriteFileTest, CreatesAndReplacesKeepingWhatUndoNeeds) {
  const fs::path target = m_workspace / "new" / "dir" / "hello.txt";
  // Missing parent folders are created, and the undo blob is "absent" because nothing was there
  // before.
  auto written = run("write_file", {{"path", "new/dir/hello.txt"}, {"content", "hello"}});
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(written->result, "Wrote 5 bytes to " + target.string());
  EXPECT_EQ(written->undo_path, target.string());
  EXPECT_EQ(written->undo_blob, "absent");
  EXPECT_EQ(read(target), "hello");
  EXPECT_TRUE(context().graph_stale->load());

  written = run("write_file", {{"path", target.string()}, {"content", "bye"}});
  ASSERT_TRUE(written);
  // On replacement, the undo blob is the hash of the old content, and that content is kept in the
  // store under that hash.
  EXPECT_EQ(written->undo_blob, hash_hex("hello"));
  Store store = context().store;
  EXPECT_EQ(get_blob(store, hash_hex("hello")).value(), "hello");
  EXPECT_EQ(read(target), "bye");
  // Only the target is left in the folder: the temporary file was renamed.
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), {}), 1);
}

TEST_F(WriteFileTest, TheTemporaryFileIsNamedAfterTheCall) {
  // The temporary name is a fixed prefix plus 16 characters made only from the call id. The same
  // id gives the same name, another id gives another, and the name never holds a slash.
  const std::string temporary = write_temporary_name("toolu_01");
  EXPECT_EQ(temporary, write_temporary_name("toolu_01"));
  EXPECT_NE(temporary, write_temporary_name("toolu_02"));
  EXPECT_EQ(temporary.size(), std::string(".brenvik-tmp-w_").size() + 16);
  EXPECT_TRUE(temporary.starts_with(".brenvik-tmp-w_"));
  // No path comes out of a call id, whatever the model made of it.
  EXPECT_EQ(write_temporary_name("../../x").find('/'), std::string::npos);

  // The write goes through that very name: one in the way makes it fail.
  fs::create_directories(m_workspace / "d" / temporary);
  // A folder already sitting under this call's temporary name makes the write fail without
  // creating the target; call id toolu_02 gets another name and succeeds.
  ToolContext call = context();
  call.call_id = "toolu_01";
  auto blocked =
      execute_tool(call, "write_file", {{"path", "d/a.txt"}, {"content", "x"}}, {}, nullptr);
  EXPECT_FALSE(blocked);
  EXPECT_FALSE(fs::exists(m_workspace / "d" / "a.txt"));
  call.call_id = "toolu_02";
  EXPECT_TRUE(
      execute_tool(call, "write_file", {{"path", "d/a.txt"}, {"content", "x"}}, {}, nullptr));
}

TEST_F(WriteFileTest, ALeftoverIsRemovedOnlyUnderItsExactName) {
  // Only a regular file under this call's exact temporary name, in the target's folder, is
  // removed. Another call's file, a link or a folder of that name all stay.
  const std::string mine = write_temporary_name("call_a");
  struct Case {
    std::string what;
    std::function<void(const fs::path& folder)> make;  // what lies in the target's folder
    bool removed;
  } cases[] = {
      {"the call's file", [&](const fs::path& f) { write(f / mine, "part"); }, true},
      {"another call's file",
       [&](const fs::path& f) { write(f / write_temporary_name("call_b"), "part"); }, false},
      {"a link of that name",
       [&](const fs::path& f) { fs::create_symlink(m_outside / "kept", f / mine); }, false},
      {"a folder of that name", [&](const fs::path& f) { fs::create_directories(f / mine); },
       false},
  };
  write(m_outside / "kept", "outside");
  for (const Case& c : cases) {
    fs::path folder = m_workspace / "sub";
    fs::remove_all(folder);
    fs::create_directories(folder);
    c.make(folder);
    // Counted beforehand, so the check below shows that exactly one entry went away, or none.
    size_t before = std::distance(fs::directory_iterator(folder), {});
    EXPECT_EQ(remove_write_leftover(m_workspace, "sub/notes.txt", "call_a"), c.removed) << c.what;
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), {}), before - (c.removed ? 1 : 0))
        << c.what;
  }
  // The link case removed nothing and did not reach through to the outside file.
  EXPECT_EQ(read(m_outside / "kept"), "outside");
  // The same file beside another folder's target, or without a call id: untouched.
  write(m_workspace / mine, "part");
  // The same file beside a different folder's target is not this target's leftover, and an empty
  // call id never matches.
  EXPECT_FALSE(remove_write_leftover(m_workspace, "sub/notes.txt", "call_a"));
  EXPECT_FALSE(remove_write_leftover(m_workspace, "notes.txt", ""));
  EXPECT_TRUE(fs::exists(m_workspace / mine));
  // An absolute target in the workspace root points at the same folder, so the leftover there is
  // removed.
  EXPECT_TRUE(remove_write_leftover(m_workspace, m_workspace.string() + "/n", "call_a"));
}

TEST_F(WriteFileTest, NamesUpToTheSystemsLimitAreWritten) {
  // 80 three-byte characters make 240 bytes, so the names written are 243, 255, 255 and 2 bytes
  // long. The temporary name is a fixed 31 bytes whatever the target's length.
  std::string cjk;
  for (int i = 0; i < 80; ++i)
    cjk += "\xE6\x96\x87";  // 240 bytes
  for (const std::string& name :
       {cjk + ".md", std::string(255, 'a'), std::string(250, 'b') + ".text", std::string(".x")}) {
    auto written = run("write_file", {{"path", name}, {"content", "hello"}});
    ASSERT_TRUE(written) << name.size() << ": " << written.error().message();
    EXPECT_EQ(read(m_workspace / name), "hello");
    ASSERT_TRUE(run("write_file", {{"path", name}, {"content", "again"}}));
    EXPECT_EQ(read(m_workspace / name), "again");
  }
  // Only the targets are left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(m_workspace), {}), 4);
}

TEST_F(WriteFileTest, ModeIsKeptUnderTheUmask) {
  // With a umask of 022, a replaced file keeps its old mode exactly, and a new file gets 0666 less
  // 022, which is 0644.
  mode_t old_mask = ::umask(022);
  for (mode_t mode : {mode_t{0755}, mode_t{0600}, mode_t{0640}}) {
    const fs::path target = m_workspace / ("m" + std::to_string(mode));
    write(target, "old");
    fs::permissions(target, static_cast<fs::perms>(mode));
    ASSERT_TRUE(run("write_file", {{"path", target.string()}, {"content", "new"}}));
    EXPECT_EQ(mode_of(target), mode);
  }
  ASSERT_TRUE(run("write_file", {{"path", "fresh"}, {"content", ""}}));
  EXPECT_EQ(mode_of(m_workspace / "fresh"), 0644u);
  ::umask(old_mask);
}

TEST_F(WriteFileTest, RefusalsChangeNothing) {
  fs::create_directories(m_workspace / "folder");
  // A folder or a fifo as the target fails while its current content is read, before anything is
  // written.
  EXPECT_EQ(
      error_of(run("write_file", {{"path", "folder"}, {"content", "x"}})),
      "cannot read the current " + m_workspace.string() + "/folder: Is a directory (os error 21)");
  EXPECT_EQ(error_of(run("write_file", {{"path", "a"}})), "missing argument `content`");
  EXPECT_EQ(error_of(run("write_file", {{"path", std::string("a\0b", 3)}, {"content", "x"}})),
            "argument `path` holds a NUL character");
  ASSERT_EQ(::mkfifo((m_workspace / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(error_of(run("write_file", {{"path", "fifo"}, {"content", "x"}})),
            "cannot read the current " + m_workspace.string() + "/fifo: not a regular file");
  // Only the folder and the fifo remain: no refused write left a target or a temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(m_workspace), {}), 2);
}

TEST_F(WriteFileTest, PathThatResolvesElsewhereThanCheckedIsRefused) {
  write(m_workspace / "sub" / "f.txt", "inside");
  write(m_workspace / "g.txt", "inside");
  write(m_outside / "f.txt", "outside");
  write(m_outside / "secret", "outside");
  // Previews as if judged before the swaps, holding the inside paths they showed.
  CallPreview sub_preview;
  sub_preview.display = {{"path", (m_workspace / "sub" / "f.txt").string()}};
  CallPreview file_preview;
  file_preview.display = {{"path", (m_workspace / "g.txt").string()}};

  // The parent folder, then the file itself, swapped for a link after the check.
  fs::remove_all(m_workspace / "sub");
  fs::create_directory_symlink(m_outside, m_workspace / "sub");
  fs::remove(m_workspace / "g.txt");
  fs::create_symlink(m_outside / "secret", m_workspace / "g.txt");

  EXPECT_EQ(error_of(run("write_file", {{"path", "sub/f.txt"}, {"content", "x"}}, &sub_preview)),
            "the path now resolves to " + (m_outside / "f.txt").string() + ", not to " +
                (m_workspace / "sub" / "f.txt").string() + " as checked; nothing was done");
  EXPECT_EQ(error_of(run("write_file", {{"path", "g.txt"}, {"content", "x"}}, &file_preview)),
            "the path now resolves to " + (m_outside / "secret").string() + ", not to " +
                (m_workspace / "g.txt").string() + " as checked; nothing was done");
  // Both outside files are unchanged, and no new file appeared beside them.
  EXPECT_EQ(read(m_outside / "f.txt"), "outside");
  EXPECT_EQ(read(m_outside / "secret"), "outside");
  EXPECT_EQ(std::distance(fs::directory_iterator(m_outside), {}), 2);
}

TEST_F(WriteFileTest, LinkInTheParentChainIsNeverFollowed) {
  // A link appearing inside the resolved path between resolution and the write: the folder walk
  // refuses it instead of writing through it.
  write(m_outside / "f.txt", "outside");
  fs::create_directory_symlink(m_outside, m_workspace / "sub");
  // A link in place of a folder gives ENOTDIR instead of being followed, and asking to create a
  // folder below it creates nothing at the link's target.
  auto folder = open_folder_nofollow(m_workspace / "sub", false);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), ENOTDIR);
  auto created = open_folder_nofollow(m_workspace / "sub" / "deeper", true);
  ASSERT_FALSE(created);
  EXPECT_FALSE(fs::exists(m_outside / "deeper"));
}

TEST_F(ReadFileTest, ResolvedPathIsOpenedWithoutFollowingLinks) {
  // The resolved path holds no link; one that appears in it before the open, in a folder or at the
  // file, is refused instead of leading the read out of the workspace.
  write(m_workspace / "in.txt", "inside");
  write(m_outside / "secret", "outside");
  fs::create_directory_symlink(m_outside, m_workspace / "sub");
  fs::create_symlink(m_outside / "secret", m_workspace / "file");
  // A link anywhere on the way, whether a folder or the file itself, gives ELOOP.
  auto plain = open_file_no_links(m_workspace / "in.txt", O_RDONLY | O_CLOEXEC);
  ASSERT_TRUE(plain) << plain.error();
  for (const char* name : {"sub/secret", "file"}) {
    SCOPED_TRACE(name);
    auto linked = open_file_no_links(m_workspace / name, O_RDONLY | O_CLOEXEC);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(), ELOOP);
  }
}

TEST_F(ReadFileTest, TheDataHomeIsNeverReadListedOrWritten) {
  // The person's home folder as the workspace holds the data home, the device key with it.
  const fs::path home = m_workspace / ".brenvik";
  write(home / "device.key", "seedseedseed");
  write(home / "skills" / "notes.md", "seedseedseed");
  write(m_workspace / "a.txt", "seedseedseed in the workspace");
  fs::create_symlink(home / "device.key", m_workspace / "key-link");
  fs::create_directory_symlink(home, m_workspace / "home-link");
  ToolContext at_home = context();
  at_home.data_home = home;
  const std::string refusal = "this is Brenvik's own data folder; tools never read or change it";
  struct Case {
    std::string tool;
    JsonValue arguments;
  };
  // Each way in is refused with the same text, once at the preview and again at execution. The
  // ways covered are a direct path, a file link, a ".." that normalises into the data home, a
  // folder link, and writing a file that does not exist yet.
  const Case refused[] = {
      {"read_file", {{"path", ".brenvik/device.key"}}},
      {"read_file", {{"path", "key-link"}}},
      {"read_file", {{"path", (home / "skills" / ".." / "device.key").string()}}},
      {"write_file", {{"path", ".brenvik/grants.txt"}, {"content", "x"}}},
      {"write_file", {{"path", "home-link/device.key"}, {"content", "x"}}},
      {"list_files", {{"path", ".brenvik"}}},
      {"list_files", {{"path", "home-link/skills"}}},
      {"search_files", {{"query", "seed"}, {"path", "home-link"}}},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.tool + " " + c.arguments.dump());
    auto preview = describe_tool_call(at_home, c.tool, c.arguments);
    ASSERT_FALSE(preview);
    EXPECT_EQ(preview.error().message(), refusal);
    EXPECT_EQ(error_of(execute_tool(at_home, c.tool, c.arguments, {}, nullptr)), refusal);
  }
  EXPECT_EQ(read(home / "device.key"), "seedseedseed");
  EXPECT_FALSE(fs::exists(home / "grants.txt"));

  // A listing or a walk above it leaves it out.
  auto listed = execute_tool(at_home, "list_files", JsonValue::object(), {}, nullptr);
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(listed->result, "a.txt\nhome-link/\nkey-link");
  auto found = execute_tool(at_home, "search_files", {{"query", "seed"}}, {}, nullptr);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->result, "a.txt:1: seedseedseed in the workspace");

  // The workspace inside the data home, or the data home itself, is refused whole.
  ToolContext inside = at_home;
  // With the workspace set to the data home itself, both listing and searching are refused
  // outright.
  inside.workspace = home;
  for (const char* tool : {"list_files", "search_files"}) {
    JsonValue arguments = {{"query", "seed"}};
    EXPECT_EQ(describe_tool_call(inside, tool, arguments).error().message(), refusal) << tool;
    EXPECT_EQ(error_of(execute_tool(inside, tool, arguments, {}, nullptr)), refusal) << tool;
  }
}

TEST_F(ReadFileTest, TheDemoFolderIsTheOnePartOfTheDataHomeThatToolsWorkIn) {
  const fs::path home = m_workspace / ".brenvik";
  write(home / "device.key", "seedseedseed");
  write(home / "demo" / "shopping.txt", "milk\n");
  write(home / "demonstration" / "other.txt", "x");
  fs::create_symlink(home / "device.key", home / "demo" / "key-link");
  ToolContext demo = context();
  demo.data_home = home;
  // The demo folder inside the data home is the workspace here.
  demo.workspace = home / "demo";
  const std::string refusal = "this is Brenvik's own data folder; tools never read or change it";
  struct Case {
    std::string tool;
    JsonValue arguments;
    bool allowed;
  };
  // Inside demo, reading, writing and listing are allowed. Going up with "..", a link to the key,
  // a sibling whose name only starts with demo, and writing beside demo are all refused.
  const Case cases[] = {
      {"read_file", {{"path", "shopping.txt"}}, true},
      {"write_file", {{"path", "shopping.txt"}, {"content", "milk\nbread\n"}}, true},
      {"list_files", JsonValue::object(), true},
      {"read_file", {{"path", "../device.key"}}, false},
      {"read_file", {{"path", "key-link"}}, false},
      {"read_file", {{"path", (home / "demonstration" / "other.txt").string()}}, false},
      {"write_file", {{"path", "../demo-script.json"}, {"content", "[]"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.arguments.dump());
    auto done = execute_tool(demo, c.tool, c.arguments, {}, nullptr);
    // An allowed call may still fail for some other reason; it must only not fail with the
    // data-home refusal.
    if (c.allowed)
      EXPECT_NE(error_of(std::move(done)), refusal);
    else
      EXPECT_EQ(error_of(std::move(done)), refusal);
  }
  // The allowed write landed, while the refused calls left the key and the data home's top folder
  // as they were.
  EXPECT_EQ(read(home / "demo" / "shopping.txt"), "milk\nbread\n");
  EXPECT_EQ(read(home / "device.key"), "seedseedseed");
  EXPECT_FALSE(fs::exists(home / "demo-script.json"));
}

}  // namespace
}  // namespace brenvik::tools::testing
