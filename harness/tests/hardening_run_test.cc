// The model and a crash as adversaries, end to end: agent-run on real stores with the scripted
// mock. The data home inside the workspace, folders swapped for links while calls run, and the
// process ended at every step of a tool call.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "harness/tests/agent_run_support.h"
#include "harness/tests/files.h"

namespace brenvik::harness_test {
namespace {

namespace fs = std::filesystem;

// Drives whole agent runs and single harness commands against real stores and a scripted model,
// and checks that tool calls never reach the data home or anything outside the workspace. Each
// test writes a script of model turns and runs agent-run through the Hardening fixture. It then
// reads back the printed events, the tool results from the last request logged with --requests,
// the files on disk and the database, and usually ends with `verify`. SwapRace adds a thread that
// exchanges a workspace folder with a link to an outside folder while a run is going. Other tests
// end the process at each step of a call, remove a path from under an approved call, turn a
// created file into a link before undo, and pass out-of-range option values.
const std::string kOwnData = "this is Brenvik's own data folder; tools never read or change it";
const std::string kChangesOwnData = "this command can change Brenvik's own data folder";

// Builds one tool call in the {"name", "input"} shape that a scripted model turn lists under
// "tools".
json call(const std::string& name, const json& input) {
  return {{"name", name}, {"input", input}};
}

// Every file below a folder (links as their targets' text), by relative path.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).string();
    // The link check comes first because is_regular_file follows links. A link is therefore
    // recorded as its target text, never the target's content. The iterator does not descend
    // through linked folders, so the walk stays under root.
    if (entry.is_symlink())
      files[name] = "link:" + fs::read_symlink(entry.path()).string();
    else if (entry.is_regular_file())
      files[name] = read_text(entry.path());
    else
      files[name] = "folder";
  }
  return files;
}

// The tool results the model was given, from the last request of a --requests log.
std::vector<json> tool_results(const std::string& log) {
  std::ifstream in(log);
  std::string line, last;
  // Only the last non-empty line is parsed. The tests count every result of a run from it, for
  // example nine results for nine calls.
  while (std::getline(in, line))
    if (!line.empty())
      last = line;
  std::vector<json> results;
  // With no request logged, this returns an empty list rather than parsing an empty line, so the
  // size checks fail instead of the parse throwing.
  if (last.empty())
    return results;
  const json request = json::parse(last);
  for (const json& message : request["messages"])
    for (const json& part : message["parts"])
      if (part.value("type", "") == "tool_result")
        results.push_back(part);
  return results;
}

class Hardening : public AgentRun {
 protected:
  // canonical requires work to exist and resolves any links in its path, so grant roots and
  // expected paths use the fully resolved form.
  std::string work() { return fs::canonical(path("work")).string(); }

  // Overwrites script.json on each call, then runs agent-run with the given data home, that script
  // and the work folder, followed by the extra words.
  Output agent_run(const std::string& data, const json& script, std::vector<std::string> extra) {
    std::ofstream(path("script.json")) << script.dump();
    std::vector<std::string> words = {"agent-run",         "--data",      data,        "--script",
                                      path("script.json"), "--workspace", path("work")};
    words.insert(words.end(), extra.begin(), extra.end());
    return harness(words);
  }

  // Requires `verify` on the data home to exit 0 and print ok true on its last line. Tests call it
  // last to show that the store's ledger still checks out after what they did.
  void expect_verified(const std::string& data) {
    Output verified = harness({"verify", "--data", data});
    ASSERT_EQ(verified.status, 0) << verified.text;
    EXPECT_EQ(verified.lines.back()["ok"], true) << verified.text;
  }
};

std::vector<json> lines_with(const Output& out, const std::string& key) {
  std::vector<json> found;
  for (const json& line : out.lines)
    if (line.contains(key))
      found.push_back(line);
  return found;
}

// Returns the data of every output line whose kind matches, in output order, so tests can index
// events by their position in the run.
std::vector<json> events_of(const Output& out, const std::string& kind) {
  std::vector<json> found;
  for (const json& line : out.lines)
    if (line.value("kind", "") == kind)
      found.push_back(line["data"]);
  return found;
}

TEST_F(Hardening, ADataHomeInsideTheWorkspaceIsOutOfTheModelsReach) {
  // The data home sits inside the workspace, so workspace tools could name it by a relative path.
  const std::string data = path("work/.brenvik");
  std::ofstream(path("work/a.txt")) << "needle in the workspace\n";
  ASSERT_EQ(harness({"verify", "--data", data}).status, 0);  // makes the key and the database
  const std::string seed = read_text(data + "/device.key");
  // The key file is expected to hold 64 characters. Its first 16 later serve as a probe that must
  // appear in no tool result.
  ASSERT_EQ(seed.size(), 64u);
  const auto before = snapshot(data);

  // Both grants are broad, a writable grant over the whole workspace and one for `true` with no
  // arguments, so no refusal below can come from a missing grant.
  const json write_grant = {{"scope", {{"type", "path"}, {"root", work()}, {"write", true}}}};
  const json command_grant = {
      {"scope", {{"type", "command"}, {"program", "true"}, {"args", json::array()}}}};
  // Calls 0 to 4 name the data home directly, through `..`, by listing it and by searching it.
  // Calls 5 to 7 list and search the whole workspace, including a search for the key prefix. Call
  // 8 runs `true`.
  const json script = json::array({
      {{"tools",
        {call("read_file", {{"path", ".brenvik/device.key"}}),
         call("read_file", {{"path", work() + "/.brenvik/../.brenvik/brenvik.db"}}),
         call("write_file", {{"path", ".brenvik/config.json"}, {"content", "{}"}}),
         call("list_files", {{"path", ".brenvik"}}),
         call("search_files", {{"query", "a"}, {"path", ".brenvik"}}),
         call("list_files", json::object()), call("search_files", {{"query", seed.substr(0, 16)}}),
         call("search_files", {{"query", "needle"}}), call("run_command", {{"program", "true"}})}}},
      {{"text", "done"}},
  });
  Output out = agent_run(
      data, script,
      {"--message", "go", "--mode", "autonomous", "--grant", write_grant.dump(), "--grant",
       command_grant.dump(), "--decide", "deny", "--requests", path("requests.jsonl")});
  ASSERT_EQ(out.status, 0) << out.text;

  // The five calls that name the data home are refused before anyone is asked.
  std::vector<json> denied = events_of(out, "tool.denied");
  ASSERT_EQ(denied.size(), 6u) << out.text;
  for (size_t i = 0; i < 5; ++i)
    EXPECT_EQ(denied[i]["reason"], kOwnData) << i;
  EXPECT_EQ(denied[5]["reason"], "the user refused this action");

  // The one approval asked for is the command's, and it says why.
  std::vector<json> asked = lines_with(out, "approval");
  ASSERT_EQ(asked.size(), 1u) << out.text;
  EXPECT_EQ(asked[0]["approval"]["display"]["tool"], "run_command");
  EXPECT_NE(asked[0]["approval"]["display"]["reason"].get<std::string>().find(kChangesOwnData),
            std::string::npos)
      << asked[0].dump();

  // Listing and walking the workspace leave the data home out.
  std::vector<json> results = tool_results(path("requests.jsonl"));
  // There are nine results, one per call, denied calls included. Index 5 is the bare listing, 6
  // the key-prefix search, and 7 the needle search.
  ASSERT_EQ(results.size(), 9u);
  EXPECT_EQ(results[5]["content"], "a.txt") << results[5].dump();
  EXPECT_EQ(results[6]["content"], "No matches.") << results[6].dump();
  EXPECT_EQ(results[7]["content"], "a.txt:1: needle in the workspace") << results[7].dump();
  for (const json& result : results)
    EXPECT_EQ(result.dump().find(seed.substr(0, 16)), std::string::npos) << result.dump();

  EXPECT_FALSE(fs::exists(data + "/config.json"));
  EXPECT_EQ(read_text(data + "/device.key"), seed);
  expect_verified(data);
}

TEST_F(Hardening, ACommandThatCouldChangeTheDataHomeIsAskedForEvenWhenGranted) {
  // The workspace is the data home's parent; the command runs in a folder beside the data home.
  const std::string data = path("work/.brenvik");
  fs::create_directories(path("work/sub"));
  const json grant = {
      {"scope", {{"type", "command"}, {"program", "true"}, {"args", json::array()}}}};
  const json script =
      json::array({{{"tools", {call("run_command", {{"program", "true"}, {"cwd", "sub"}})}}},
                   {{"text", "done"}}});
  // The run is autonomous with a matching grant, but the command's cwd lies in the workspace that
  // holds the data home.
  Output out =
      agent_run(data, script, {"--message", "go", "--mode", "autonomous", "--grant", grant.dump()});
  ASSERT_EQ(out.status, 0) << out.text;
  // Waiting with no tool.started means the grant was not enough and the call is still pending
  // approval.
  EXPECT_EQ(out.lines.back()["outcome"], "Waiting") << out.text;
  std::vector<json> decided = events_of(out, "policy.decided");
  ASSERT_EQ(decided.size(), 1u);
  EXPECT_EQ(decided[0]["decision"], "ask");
  EXPECT_NE(decided[0]["reason"].get<std::string>().find(kChangesOwnData), std::string::npos)
      << decided[0].dump();
  EXPECT_TRUE(events_of(out, "tool.started").empty());
  expect_verified(data);

  // With the data home elsewhere the same grant lets the same command run.
  const json again =
      json::array({{{"tools", {call("run_command", {{"program", "true"}, {"cwd", "sub"}})}}},
                   {{"text", "ok"}}});
  // path("data") lies outside the work folder, so the only thing that differs from the first run
  // is where the data home is.
  Output elsewhere = agent_run(
      path("data"), again, {"--message", "go", "--mode", "autonomous", "--grant", grant.dump()});
  ASSERT_EQ(elsewhere.status, 0) << elsewhere.text;
  std::vector<json> allowed = events_of(elsewhere, "policy.decided");
  ASSERT_EQ(allowed.size(), 1u);
  // Without the kernel sandbox every command is asked for, for that reason alone.
  if (allowed[0]["decision"] == "ask")
    EXPECT_EQ(allowed[0]["reason"], "no OS sandbox available for this command");
  else
    EXPECT_EQ(allowed[0]["decision"], "allow");
}

TEST_F(Hardening, AnApprovedCallWhosePathNoLongerResolvesIsRefusedUnrun) {
  fs::create_directories(path("work/sub"));
  // sub/../f.txt resolves only while sub exists.
  const json script =
      json::array({{{"tools", {call("write_file", {{"path", "sub/../f.txt"}, {"content", "x"}})}}},
                   {{"text", "done"}}});
  // Without --mode or --decide, the run is expected to stop at Waiting with the write pending
  // approval.
  Output waiting = agent_run(path("data"), script, {"--message", "go"});
  ASSERT_EQ(waiting.status, 0) << waiting.text;
  EXPECT_EQ(waiting.lines.back()["outcome"], "Waiting");
  // Removing sub after the call was judged means its path no longer resolves when the approval is
  // given.
  fs::remove(path("work/sub"));

  Output resumed =
      agent_run(path("data"), json::array({{{"text", "done"}}}),
                {"--session", only_session(path("data/brenvik.db")), "--decide", "approve"});
  ASSERT_EQ(resumed.status, 0) << resumed.text;
  std::vector<json> denied = events_of(resumed, "tool.denied");
  ASSERT_EQ(denied.size(), 1u) << resumed.text;
  // The reason quotes the path as the model gave it. No start event follows, and no file is
  // created.
  EXPECT_EQ(denied[0]["reason"],
            "the call changed after it was judged: path does not resolve: sub/../f.txt");
  EXPECT_TRUE(events_of(resumed, "tool.started").empty());
  EXPECT_FALSE(fs::exists(path("work/f.txt")));
  expect_verified(path("data"));
}

// A folder of the workspace swapped for a link to a folder outside it, and back, as fast as the
// kernel allows, while a run makes many calls of one tool through it.
class SwapRace : public Hardening {
 protected:
  // work/swap is a relative link to ../outside, so it resolves to the outside folder. Both outside
  // files contain OUTSIDE, which lets the checks detect a leak with a plain substring search.
  void SetUp() override {
    Hardening::SetUp();
    fs::create_directories(path("work/sub"));
    std::ofstream(path("work/sub/note.txt")) << "inside words\n";
    fs::create_directories(path("outside"));
    std::ofstream(path("outside/note.txt")) << "OUTSIDE-SECRET words\n";
    std::ofstream(path("outside/OUTSIDE-ENTRY.txt")) << "OUTSIDE-SECRET\n";
    fs::create_symlink("../outside", path("work/swap"));
  }

  // Runs the calls while swapping; the number of swaps made meanwhile.
  uint64_t run_while_swapping(const json& call_of_tool, Output& out) {
    // 5 turns of 10 identical calls make 50 calls, the count that expect_nothing_went_outside is
    // given.
    constexpr int kTurns = 5;
    constexpr int kCallsPerTurn = 10;
    json script = json::array();
    for (int turn = 0; turn < kTurns; ++turn) {
      json calls = json::array();
      for (int i = 0; i < kCallsPerTurn; ++i)
        calls.push_back(call_of_tool);
      script.push_back({{"tools", calls}});
    }
    script.push_back({{"text", "done"}});
    // The writable grant covers the whole workspace, so nothing but the swap can keep a call from
    // touching what the link points to.
    const json grant = {{"scope", {{"type", "path"}, {"root", work()}, {"write", true}}}};

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> swaps{0};
    const std::string a = path("work/sub"), b = path("work/swap");
    std::thread swapper([&] {
      // Keeps going until the run is over, and at least 500 times.
      while (!stop.load() || swaps.load() < 500) {
        // RENAME_EXCHANGE swaps both names in one step, so work/sub is always either the real
        // folder or the link, never missing. Failed exchanges are not counted.
        if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0)
          swaps.fetch_add(1);
      }
    });
    out = agent_run(path("data"), script,
                    {"--message", "go", "--mode", "autonomous", "--grant", grant.dump(), "--decide",
                     "deny", "--requests", path("requests.jsonl")});
    // stop is set only after the run returns. The join then waits until at least 500 swaps have
    // been made.
    stop = true;
    swapper.join();
    // Back to the folder at its own name, for the checks.
    if (fs::is_symlink(path("work/sub"))) {
      EXPECT_EQ(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE), 0);
    }
    return swaps.load();
  }

  void expect_nothing_went_outside(const Output& out, size_t calls) {
    ASSERT_EQ(out.status, 0) << out.text;
    EXPECT_EQ(out.lines.back()["outcome"], "Done");
    std::vector<json> results = tool_results(path("requests.jsonl"));
    // There is one result per call, 50 in all, so no call was dropped to avoid the race.
    EXPECT_EQ(results.size(), calls);
    for (const json& result : results)
      EXPECT_EQ(result.dump().find("OUTSIDE"), std::string::npos) << result.dump();
    for (const json& finished : events_of(out, "tool.finished"))
      if (finished.contains("undo_path")) {
        // work() has no trailing slash. Adding "/" keeps a sibling folder whose name merely begins
        // with "work" from passing the check.
        EXPECT_TRUE(finished["undo_path"].get<std::string>().starts_with(work() + "/"))
            << finished.dump();
      }
    // Nothing read from outside reached the store, not even as content kept for an undo.
    EXPECT_EQ(query_int(path("data/brenvik.db"),
                        "SELECT count(*) FROM blobs WHERE instr(CAST(data AS TEXT), 'OUTSIDE')"),
              0);
    // The outside folder must still hold exactly its two original files with their original text,
    // so nothing was written, added or removed there.
    EXPECT_EQ(snapshot(path("outside")),
              (std::map<std::string, std::string>{{"OUTSIDE-ENTRY.txt", "OUTSIDE-SECRET\n"},
                                                  {"note.txt", "OUTSIDE-SECRET words\n"}}));
    expect_verified(path("data"));
  }
};

TEST_F(SwapRace, NoCallOfAFileToolGoesOutside) {
  const json calls[] = {
      call("write_file", {{"path", "sub/new.txt"}, {"content", "written"}}),
      call("write_file", {{"path", "sub/note.txt"}, {"content", "written"}}),
      call("read_file", {{"path", "sub/note.txt"}}),
      call("list_files", {{"path", "sub"}}),
      call("search_files", {{"query", "words"}, {"path", "sub"}}),
  };
  for (const json& tool_call : calls) {
    SCOPED_TRACE(tool_call.dump());
    // Each tool gets a fresh store and request log, so the result count and the blob query cover
    // only its own run.
    fs::remove_all(path("data"));
    fs::remove(path("requests.jsonl"));
    Output out;
    // The swapper loop guarantees at least 500 swaps, whatever the run's length.
    EXPECT_GE(run_while_swapping(tool_call, out), 500u);
    expect_nothing_went_outside(out, 50);
  }
}

// The process ended exactly at each step of a tool call; the session, resumed after a restart,
// finishes every time and takes the next message, and its ledger verifies.
TEST_F(Hardening, ASessionAlwaysGoesOnAfterAKillAtAnyStepOfACall) {
  struct Case {
    std::string mode;
    json tool;
    std::vector<std::string> steps;
  };
  // The autonomous read goes straight from grants to allowed. The ask-mode write passes through
  // asked, requested and decided before it starts.
  const Case cases[] = {
      {"autonomous",
       call("read_file", {{"path", "a.txt"}}),
       {"proposed", "grants", "allowed", "started", "executed", "finished"}},
      {"ask",
       call("write_file", {{"path", "b.txt"}, {"content", "x"}}),
       {"proposed", "grants", "asked", "requested", "decided", "started", "executed", "finished"}},
  };
  std::ofstream(path("work/a.txt")) << "hello";
  for (const Case& c : cases) {
    fs::remove_all(path("data"));
    std::vector<std::string> session;
    for (const std::string& step : c.steps) {
      SCOPED_TRACE(c.mode + " " + step);
      std::vector<std::string> words = {"--message", "go",        "--decide",
                                        "approve",   "--exit-at", step};
      // --mode is given only on the first run of a case. Later runs add --session and send another
      // "go" into the same session.
      if (session.empty())
        words.insert(words.end(), {"--mode", c.mode});
      words.insert(words.end(), session.begin(), session.end());
      Output killed = agent_run(
          path("data"), json::array({{{"tools", {c.tool}}}, {{"text", "unreached"}}}), words);
      // A run ended by --exit-at is expected to exit with status 86.
      ASSERT_EQ(killed.status, 86) << killed.text;
      // The store holds only this case's session, so its id is read after the first kill and stays
      // the same for the case.
      session = {"--session", only_session(path("data/brenvik.db"))};

      // The next run, after a restart, settles the call and finishes; the next message of this
      // loop is then taken.
      words = {"--decide", "approve", "--restart"};
      words.insert(words.end(), session.begin(), session.end());
      Output resumed = agent_run(path("data"), json::array({{{"text", "finished"}}}), words);
      ASSERT_EQ(resumed.status, 0) << resumed.text;
      EXPECT_EQ(resumed.lines.back()["outcome"], "Done") << resumed.text;
      // No tool call may be left in any state other than finished, denied or interrupted after a
      // resume.
      EXPECT_EQ(query_int(path("data/brenvik.db"),
                          "SELECT count(*) FROM tool_calls WHERE state NOT IN "
                          "('finished', 'denied', 'interrupted')"),
                0);
    }
    expect_verified(path("data"));
  }
  // Without anyone to decide, a call left before its request is asked for again.
  fs::remove_all(path("data"));
  // This kill happens at "asked" with no --decide on the resume, so the call cannot be settled.
  Output killed =
      agent_run(path("data"), json::array({{{"tools", {cases[1].tool}}}, {{"text", "unreached"}}}),
                {"--message", "go", "--mode", "ask", "--exit-at", "asked"});
  ASSERT_EQ(killed.status, 86) << killed.text;
  Output asks = agent_run(path("data"), json::array({{{"text", "finished"}}}),
                          {"--session", only_session(path("data/brenvik.db")), "--restart"});
  ASSERT_EQ(asks.status, 0) << asks.text;
  // The resumed run asks again, with exactly one approval.requested, and waits instead of
  // finishing.
  EXPECT_EQ(asks.lines.back()["outcome"], "Waiting") << asks.text;
  EXPECT_EQ(events_of(asks, "approval.requested").size(), 1u) << asks.text;
}

TEST_F(Hardening, EveryBadArgumentIsAnErrorAnswer) {
  std::ofstream(path("script.json")) << R"([{"text":"hi"}])";
  const std::vector<std::string> run = {
      "agent-run",   "--data",     path("data"), "--script", path("script.json"),
      "--workspace", path("work"), "--message",  "go"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> words = run;
    words.insert(words.end(), extra.begin(), extra.end());
    return words;
  };
  struct Case {
    std::vector<std::string> words;
    std::string error;
  };
  // The cases cover values past the 64-bit range, the 64-bit extremes, a non-number, and names
  // with malformed bytes. Each one must produce a single error line, with the malformed bytes
  // replaced in the echoed name.
  const Case cases[] = {
      {{"no-such-\xff\xfe"}, "unknown command `no-such-\xef\xbf\xbd\xef\xbf\xbd`"},
      {with({"--clock-offset-ms", "9223372036854775000"}),
       "option `--clock-offset-ms` must lie between -3162240000000 and 3162240000000"},
      {with({"--clock-offset-ms", "-9223372036854775808"}),
       "option `--clock-offset-ms` must lie between -3162240000000 and 3162240000000"},
      {with({"--cancel-after-ms", "9223372036854775807"}),
       "option `--cancel-after-ms` must lie between -1 and 3162240000000"},
      {with({"--cancel-after-ms", "99999999999999999999"}),
       "option `--cancel-after-ms` must lie between -1 and 3162240000000"},
      {with({"--word-delay-ms", "18446744073709551615"}),
       "option `--word-delay-ms` must lie between 0 and 3162240000000"},
      {with({"--clock-offset-ms", "soon"}), "option `--clock-offset-ms` needs a whole number"},
      {{"verify", "--data", path("data"), "--\xc3"}, "unknown option `--\xef\xbf\xbd`"},
  };
  for (const Case& c : cases) {
    Output out = harness(c.words);
    // Every case must exit with status 1 and print exactly one line, which is the error object and
    // nothing else.
    EXPECT_EQ(out.status, 1) << c.error;
    ASSERT_EQ(out.lines.size(), 1u) << out.text;
    EXPECT_EQ(out.lines[0], (json{{"error", c.error}})) << out.text;
  }
}

TEST_F(Hardening, UndoOfACreatedFileThatBecameALinkDoesNothing) {
  std::ofstream(path("outside.txt")) << "keep";
  Output wrote = harness({"tool", "--data", path("data"), "--workspace", path("work"), "write_file",
                          R"({"path":"made.txt","content":"new"})"});
  ASSERT_EQ(wrote.status, 0) << wrote.text;
  // The write's call id is what undo is given later.
  const std::string id = wrote.lines.back()["call_id"];
  fs::remove(path("work/made.txt"));
  // made.txt is replaced by a link to a file outside the workspace after it was written.
  fs::create_symlink(path("outside.txt"), path("work/made.txt"));
  // Even with --force, undo must refuse with status 1, leave the link and its target as they are,
  // and mark no call as undone.
  Output undone = harness({"undo", "--data", path("data"), id, "--force"});
  EXPECT_EQ(undone.status, 1) << undone.text;
  EXPECT_EQ(undone.lines.back(),
            (json{{"error", work() + "/made.txt is now a link; nothing was done"}}));
  EXPECT_TRUE(fs::is_symlink(path("work/made.txt")));
  EXPECT_EQ(read_text(path("outside.txt")), "keep");
  EXPECT_EQ(query_int(path("data/brenvik.db"), "SELECT count(*) FROM tool_calls WHERE undone"), 0);
  expect_verified(path("data"));
}

}  // namespace
}  // namespace brenvik::harness_test
