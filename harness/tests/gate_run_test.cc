// The tool-call gate end to end: agent-run on a real store with the scripted mock, grants and
// decisions given on the command line; preview and plan as the harness prints them.

#include "harness/tests/agent_run_support.h"

namespace brenvik::harness_test {
namespace {

// Builds one proposed tool call for the mock's script: the tool's name and its input object. A
// script step `{"tools": [...]}` makes the mock answer that turn with these calls, and `{"text":
// ...}` ends the run with a plain reply.
json call(const std::string& name, const json& input) {
  return {{"name", name}, {"input", input}};
}

// Each test gets a workspace file `a.txt` and these helpers for reading a run's printed output:
// event data by kind and the approval lines the harness prints when it asks.
class GateRun : public AgentRun {
 protected:
  void SetUp() override {
    AgentRun::SetUp();
    // `a.txt` must exist before any run. The read tests read it, and the write preview in
    // PreviewPrintsTheCallPreview reports it as replacing an existing file of 3 bytes.
    std::ofstream(path("work/a.txt")) << "hello";
  }
  std::string db() { return path("data/brenvik.db"); }
  // Canonical, because the harness prints resolved paths. Every expected path and the grant's root
  // are built from this, so a temp folder reached through a link still compares equal.
  std::string work() { return std::filesystem::canonical(path("work")).string(); }
  // Takes the `data` member of the event of that kind, passing `nth` on to `event`. For example,
  // `data(out, "tool.denied", 1)` below is the second denial of the run.
  json data(const Output& out, const std::string& kind, int nth = 0) {
    json d = event(out, kind, nth)["data"];
    return d;
  }
  // Approval requests appear as lines with an `approval` member beside the event lines. They are
  // gathered in output order, so `.back()` is the latest request.
  std::vector<json> approvals(const Output& out) {
    std::vector<json> found;
    for (const json& line : out.lines)
      if (line.contains("approval"))
        found.push_back(line["approval"]);
    return found;
  }
};

// The same two-turn script runs twice. The first run has no grant and is allowed by `workspace-0`.
// The second resumes the one session with a stored path grant, so the decision names that grant
// instead.
TEST_F(GateRun, AnAllowedReadRunsOnTheWorkspaceGrantOrAStoredOne) {
  json script =
      json::array({{{"tools", {call("read_file", {{"path", "a.txt"}})}}}, {{"text", "ok"}}});
  Output out = run(script, {"--message", "go"});
  ASSERT_EQ(out.status, 0) << out.text;
  EXPECT_EQ(kinds(out), (std::vector<std::string>{"msg.user", "run.started", "model.response",
                                                  "tool.proposed", "policy.decided", "tool.started",
                                                  "tool.finished", "model.response", "run.ended"}));
  std::string id = data(out, "tool.proposed")["call_id"];
  json proposed = data(out, "tool.proposed");
  EXPECT_EQ(proposed["risk"], "read");
  EXPECT_EQ(proposed["tool"], "read_file");
  // The event records a hash of the input's compact JSON text, not the arguments themselves.
  EXPECT_EQ(proposed["args"], hash_hex(R"({"path":"a.txt"})"));
  EXPECT_EQ(data(out, "policy.decided"),
            (json{{"call_id", id}, {"decision", "allow"}, {"grant_id", "workspace-0"}}));
  EXPECT_EQ(data(out, "tool.started"), (json{{"call_id", id}}));
  json finished = data(out, "tool.finished");
  EXPECT_EQ(finished["extra"], (json{{"sandbox", nullptr}}));
  EXPECT_EQ(finished["ok"], true);
  EXPECT_TRUE(finished.contains("result"));

  // The grant covers the resolved workspace for reading only. Its budget of 5 is checked below
  // through the `used` column.
  json scope = {{"type", "path"}, {"root", work()}, {"write", false}};
  Output granted = run(script, {"--message", "again", "--session", only_session(db()), "--grant",
                                json{{"scope", scope}, {"budget", 5}}.dump()});
  ASSERT_EQ(granted.status, 0) << granted.text;
  std::string grant = data(granted, "policy.decided")["grant_id"];
  EXPECT_TRUE(grant.starts_with("g_")) << grant;
  // One read in the second run uses the grant once.
  EXPECT_EQ(query_int(db(), "SELECT used FROM grants"), 1);
}

// In read_only mode the write goes straight from `tool.proposed` to `tool.denied`, with no
// `policy.decided` event between them.
TEST_F(GateRun, APolicyDenialWritesNoDecision) {
  json script = json::array(
      {{{"tools", {call("write_file", {{"path", "b.txt"}, {"content", "x"}})}}}, {{"text", "ok"}}});
  Output out = run(script, {"--message", "go", "--mode", "read_only"});
  ASSERT_EQ(out.status, 0) << out.text;
  EXPECT_EQ(kinds(out),
            (std::vector<std::string>{"msg.user", "run.started", "model.response", "tool.proposed",
                                      "tool.denied", "model.response", "run.ended"}));
  EXPECT_EQ(data(out, "tool.denied")["reason"], "read_only mode forbids this action");
}

// One script, three decisions: approve, deny and elsewhere. Only approve is followed through
// approval events and a preview display; the other two check the denial text and the finished
// call.
TEST_F(GateRun, AskedCallsFollowTheDecision) {
  json script = json::array(
      {{{"tools", {call("write_file", {{"path", "b.txt"}, {"content", "x"}})}}}, {{"text", "ok"}}});
  Output approved = run(script, {"--message", "go", "--decide", "approve"});
  ASSERT_EQ(approved.status, 0) << approved.text;
  EXPECT_EQ(kinds(approved), (std::vector<std::string>{
                                 "msg.user", "run.started", "model.response", "tool.proposed",
                                 "policy.decided", "approval.requested", "approval.decided",
                                 "tool.started", "tool.finished", "model.response", "run.ended"}));
  std::string id = data(approved, "tool.proposed")["call_id"];
  EXPECT_EQ(data(approved, "policy.decided"),
            (json{{"call_id", id}, {"decision", "ask"}, {"reason", "ask mode"}}));
  ASSERT_EQ(approvals(approved).size(), 1u);
  json display = approvals(approved)[0]["display"];
  EXPECT_EQ(display, (json{{"content_preview", "x"},
                           {"path", work() + "/b.txt"},
                           {"reason", "ask mode"},
                           {"replaces_existing", false},
                           {"risk", "write_reversible"},
                           {"summary", "Create " + work() + "/b.txt (1 bytes)"},
                           {"tool", "write_file"}}));

  // Removing the data folder makes the next run start on an empty store with a new session, so its
  // events do not follow the approved run's.
  std::filesystem::remove_all(path("data"));
  Output refused =
      run(script, {"--message", "go", "--decide", "deny", "--requests", path("r.jsonl")});
  ASSERT_EQ(refused.status, 0) << refused.text;
  EXPECT_EQ(data(refused, "tool.denied")["reason"], "the user refused this action");
  // The requests log holds one JSON line per model request. The second request carries the refusal
  // as the content of the first part of its third message.
  std::ifstream log(path("r.jsonl"));
  std::string first, second;
  std::getline(log, first);
  std::getline(log, second);
  EXPECT_EQ(json::parse(second)["messages"][2]["parts"][0]["content"],
            "Not executed: the user refused this action");

  std::filesystem::remove_all(path("data"));
  // With `elsewhere` the call is still carried out and finishes ok.
  Output elsewhere = run(script, {"--message", "go", "--decide", "elsewhere"});
  ASSERT_EQ(elsewhere.status, 0) << elsewhere.text;
  EXPECT_EQ(data(elsewhere, "tool.finished")["ok"], true);
}

// `end` stops the run at the approval wait. The last line is the `Waiting` outcome, and `plan`
// shows the session waiting with no plan. A resume that approves carries on from
// `approval.decided`.
TEST_F(GateRun, AnEndedWaitPausesAndTheResumeGoesOn) {
  json script = json::array(
      {{{"tools", {call("write_file", {{"path", "b.txt"}, {"content", "x"}})}}}, {{"text", "ok"}}});
  Output paused = run(script, {"--message", "go", "--decide", "end"});
  ASSERT_EQ(paused.status, 0) << paused.text;
  EXPECT_EQ(paused.lines.back(), (json{{"outcome", "Waiting"}}));
  EXPECT_EQ(kinds(paused).back(), "approval.requested");
  EXPECT_EQ(approvals(paused).size(), 1u);
  std::string session = only_session(db());
  Output plan = harness({"plan", "--data", path("data"), "--session", session});
  ASSERT_EQ(plan.status, 0);
  EXPECT_EQ(plan.lines[0]["state"], "waiting");
  EXPECT_EQ(plan.lines[0]["plan"], nullptr);

  // The resume has no run.started: the run goes on where it paused.
  Output resumed =
      run(json::array({{{"text", "ok"}}}), {"--session", session, "--decide", "approve"});
  ASSERT_EQ(resumed.status, 0) << resumed.text;
  EXPECT_EQ(kinds(resumed),
            (std::vector<std::string>{"approval.decided", "tool.started", "tool.finished",
                                      "model.response", "run.ended"}));
  plan = harness({"plan", "--data", path("data"), "--session", session});
  EXPECT_EQ(plan.lines[0]["state"], "done");
}

TEST_F(GateRun, AnExpiredRequestIsDeniedWithoutAsking) {
  json script = json::array(
      {{{"tools", {call("write_file", {{"path", "b.txt"}, {"content", "x"}})}}}, {{"text", "ok"}}});
  // Leaves a pending approval request in the store, as in AnEndedWaitPausesAndTheResumeGoesOn.
  ASSERT_EQ(run(script, {"--message", "go", "--decide", "end"}).status, 0);
  // The resume runs with its clock 16 minutes ahead. The stored request is then expired: it is
  // denied before any approval line is printed, and the denial is the resume's first event.
  Output late =
      run(json::array({{{"text", "ok"}}}), {"--session", only_session(db()), "--decide", "approve",
                                            "--clock-offset-ms", std::to_string(16 * 60 * 1000)});
  ASSERT_EQ(late.status, 0) << late.text;
  EXPECT_TRUE(approvals(late).empty());
  EXPECT_EQ(kinds(late)[0], "tool.denied");
  EXPECT_EQ(data(late, "tool.denied")["reason"], "the approval request expired");
}

TEST_F(GateRun, AStopDuringTheWaitLeavesTheCallPending) {
  json script = json::array(
      {{{"tools", {call("write_file", {{"path", "b.txt"}, {"content", "x"}})}}}, {{"text", "ok"}}});
  // The wait blocks until the stop, so a late stop costs only time, and a busy machine still
  // reaches the wait before it.
  Output stopped =
      run(script, {"--message", "go", "--decide", "block", "--cancel-after-ms", "3000"});
  ASSERT_EQ(stopped.status, 0) << stopped.text;
  EXPECT_EQ(stopped.lines.back(), (json{{"outcome", "Waiting"}}));
  // The stopped call stays in `tool_calls` with state `pending`, so a later resume can still
  // decide it.
  EXPECT_EQ(query_int(db(), "SELECT count(*) FROM tool_calls WHERE state = 'pending'"), 1);
}

// The input names `file` instead of `path`. The preview fails, so the proposal is recorded with
// risk `unknown` and the call is denied with the preview's message.
TEST_F(GateRun, APreviewFailureIsRecordedAsUnknownRisk) {
  json script =
      json::array({{{"tools", {call("read_file", {{"file", "a.txt"}})}}}, {{"text", "ok"}}});
  Output out = run(script, {"--message", "go"});
  ASSERT_EQ(out.status, 0) << out.text;
  EXPECT_EQ(data(out, "tool.proposed")["risk"], "unknown");
  EXPECT_EQ(data(out, "tool.denied")["reason"], "missing argument `path`");
}

// The vertical file offers `read_*` and `write_file`, asks before reads, and asks before writes
// only at level `high`. That level has a checklist and lasts 10 minutes.
TEST_F(GateRun, VerticalRulesAndLevels) {
  std::string file = R"({"name":"lab","version":"1","tools":["read_*","write_file"],
    "always_ask":[{"tool":"read_file","reason":"reads are logged"},
                  {"tool":"write_file","reason":"writes","needs_level":"high"}],
    "levels":[{"name":"low"},{"name":"high","checklist":["Who?"],"valid_minutes":10}]})";
  std::filesystem::create_directories(path("data/verticals"));
  std::ofstream(path("data/verticals/lab.json")) << file;
  // A session with the vertical on, then calls that meet each rule.
  ASSERT_EQ(run(json::array({{{"text", "hi"}}}), {"--message", "hi"}).status, 0);
  std::string session = only_session(db());
  // The activation event carries the hash of the exact file text written above.
  ASSERT_EQ(
      harness({"append-event", "--data", path("data"), "--session", session, "vertical.activated",
               json{{"name", "lab"}, {"version", "1"}, {"hash", hash_hex(file)}}.dump()})
          .status,
      0);
  // Four calls, one for each rule. `read_file` is asked about with the vertical's reason.
  // `list_files` is not offered. `write_file` needs `high` while the session is at `low`.
  // `activity_level` raises the level.
  json script = json::array(
      {{{"tools",
         {call("read_file", {{"path", "a.txt"}}), call("list_files", json::object()),
          call("write_file", {{"path", "b"}, {"content", "x"}}),
          call("activity_level", {{"level", "high"}, {"checklist", {{"Who?", " me "}}}})}}},
       {{"text", "ok"}}});
  Output out = run(script, {"--message", "go", "--session", session, "--decide", "approve",
                            "--requests", path("r.jsonl")});
  ASSERT_EQ(out.status, 0) << out.text;
  // The index counts only events of that kind. `policy.decided` 0 is the read's, and `tool.denied`
  // 0 and 1 belong to `list_files` and `write_file`.
  EXPECT_EQ(data(out, "policy.decided", 0)["reason"], "lab vertical: reads are logged");
  EXPECT_EQ(data(out, "tool.denied", 0)["reason"], "the `lab` vertical does not offer this tool");
  EXPECT_EQ(data(out, "tool.denied", 1)["reason"],
            "this needs the level `high` and the session is at `low`. Ask the person for that "
            "level's checklist, then call activity_level.");
  json changed = data(out, "level.changed");
  // The answer " me " is stored trimmed.
  EXPECT_EQ(changed["checklist"], (json{{"Who?", "me"}}));
  EXPECT_EQ(changed["level"], "high");
  EXPECT_EQ(changed["vertical"], "lab@1");
  EXPECT_TRUE(changed["until"].is_number_integer());
  json level_approval = approvals(out).back();
  EXPECT_EQ(level_approval["display"]["level"], "high");
  EXPECT_EQ(level_approval["display"]["risk"], "write_irreversible");
  // The second finished call is `activity_level`, after the read.
  EXPECT_EQ(data(out, "tool.finished", 1)["ok"], true);
  EXPECT_EQ(data(out, "model.response", 0)["vertical"], "lab@1");

  // The turn's tool list and prompt follow the vertical.
  std::ifstream log(path("r.jsonl"));
  std::string first;
  std::getline(log, first);
  json request = json::parse(first);
  // The first request's offered tools follow the vertical: `list_files` is left out and
  // `activity_level` is added.
  std::vector<std::string> offered;
  for (const json& tool : request["tools"])
    offered.push_back(tool["name"]);
  EXPECT_EQ(offered, (std::vector<std::string>{"read_file", "write_file", "activity_level"}));
  EXPECT_TRUE(request["system"].get<std::string>().ends_with(
      "\n\nYou are working inside the `lab` vertical (version 1).\n\n\nLevels of activity, "
      "least risky first: low, high. This session is at `low`. Give instructions, code to run, or "
      "actions only for the current level or a lower one. For anything above it, first ask the "
      "person for each item of that level's checklist, then call activity_level with their "
      "answers; never fill in an answer yourself."))
      << request["system"];

  // Down again needs no answers and is a read.
  Output preview = harness({"preview", "--data", path("data"), "--workspace", path("work"),
                            "--session", session, "activity_level", R"({"level":"low"})"});
  ASSERT_EQ(preview.status, 0) << preview.text;
  EXPECT_EQ(preview.lines[0]["risk"], "read");
  EXPECT_EQ(preview.lines[0]["display"], (json{{"summary", "Lower the activity level to low"}}));
}

TEST_F(GateRun, PreviewPrintsTheCallPreview) {
  // Previewing a write to the existing 3-byte-free text "new" over `a.txt` gives `Replace` with
  // its size. The output also carries the target path and the sandbox flag beside the display.
  Output out = harness({"preview", "--data", path("data"), "--workspace", path("work"),
                        "write_file", R"({"path":"a.txt","content":"new"})"});
  ASSERT_EQ(out.status, 0) << out.text;
  EXPECT_EQ(out.lines[0], (json{{"display",
                                 {{"content_preview", "new"},
                                  {"path", work() + "/a.txt"},
                                  {"replaces_existing", true},
                                  {"summary", "Replace " + work() + "/a.txt (3 bytes)"}}},
                                {"risk", "write_reversible"},
                                {"sandbox_available", false},
                                {"target", {{"path", work() + "/a.txt"}}}}));
  Output bad = harness(
      {"preview", "--data", path("data"), "--workspace", path("work"), "delete_file", "{}"});
  // An unknown tool exits with status 1 and prints one error line.
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.lines[0], (json{{"error", "unknown tool `delete_file`"}}));
  // `plan` for a session id the store does not hold prints `null`.
  Output none = harness({"plan", "--data", path("data"), "--session", "s_0000000000000000"});
  EXPECT_EQ(none.lines[0], nullptr);
}

}  // namespace
}  // namespace brenvik::harness_test
