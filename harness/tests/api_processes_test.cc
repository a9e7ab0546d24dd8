// Two `brenvik-harness api` processes on one data home, as when the window is opened twice: a
// process that starts leaves the other's running calls alone, a waiting session is resumed by
// one process only, a call whose process was killed does not hold its session up, nor do the
// calls of its answer that never ran, a run a kill cut off is ended by the next start, a call
// approved in a process that is killed is carried out by the other, each process announces what
// the other's runs record, each event once, and what a killed undo or skill build left is gone
// once a process starts alone (or the undo is tried again), while another process's is left
// alone; an undo killed at any moment is recorded exactly when its file is back once a process
// starts alone, one killed before its record also by a process left alone, and of two undos of
// one call at once the second is told what the first does.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daemon/foreign_events.h"
#include "daemon/home_lock.h"
#include "harness/tests/api_process.h"
#include "harness/tests/harness_run.h"

namespace brenvik::harness_test {
namespace {

using namespace std::chrono_literals;

// How the transcript ends a run that a closed or killed process cut off.
const std::string kCutOffText = "Interrupted: the application closed before this run ended.";

class ApiProcesses : public ::testing::Test {
 protected:
  ApiProcesses() {
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(workspace());
    std::ofstream(home() / "config.json") << json{{"provider", "mock"}, {"model", "demo"}}.dump();
  }
  std::filesystem::path home() const { return m_tmp.path() / "home"; }
  std::filesystem::path workspace() const { return m_tmp.path() / "work"; }
  // What the scripted model answers in the runs that start from now on, in every process.
  void script(const json& steps) {
    std::ofstream(home() / "demo-script.json", std::ios::trunc) << steps.dump();
  }
  std::unique_ptr<ApiProcess> start(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> options = {"--pause-ms", "0"};
    options.insert(options.end(), extra.begin(), extra.end());
    return std::make_unique<ApiProcess>(home().string(), options);
  }
  static json tool(const std::string& name, const json& input) {
    return {{"tools", {{{"name", name}, {"input", input}}}}};
  }
  static json sleep_for(int seconds) {
    return tool("run_command", {{"program", "sleep"}, {"args", {std::to_string(seconds)}}});
  }
  // Sends the message and approves the one action the run asks for; the request's hash.
  static std::string send_and_approve(ApiProcess& api, const json& session) {
    api.result("send", {{"session", session}, {"text", "go"}});
    auto asked = api.wait_event("approval");
    if (!asked)
      throw std::runtime_error("no approval asked");
    std::string hash = (*asked)["payload"]["request_hash"];
    api.result("decide", {{"request_hash", hash}, {"approve", true}});
    return hash;
  }
  // The first "run" notice of the session among the lines from `from` on.
  static std::optional<json> run_end(ApiProcess& api, const json& session,
                                     std::chrono::seconds at_most = 60s, size_t from = 0) {
    size_t line = 0;
    auto end = api.wait_for(
        [&](const json& l) {
          return line++ >= from && l.value("event", json()) == "run" &&
                 l["payload"]["session"] == session;
        },
        at_most);
    return end ? std::optional<json>((*end)["payload"]) : std::nullopt;
  }
  // The session's `nth` run notice (from 1), waiting for it.
  static std::optional<json> nth_run_end(ApiProcess& api, const json& session, int nth) {
    int seen = 0;
    auto end = api.wait_event(
        "run", [&](const json& p) { return p["session"] == session && ++seen == nth; });
    return end ? std::optional<json>((*end)["payload"]) : std::nullopt;
  }
  // The seqs of the session's "ledger" notices that the process has put out, in order.
  static std::vector<uint64_t> announced(ApiProcess& api, const json& session) {
    std::vector<uint64_t> seqs;
    for (const json& l : api.lines())
      if (l.value("event", json()) == "ledger" && l["payload"]["session"] == session)
        seqs.push_back(l["payload"]["seq"]);
    return seqs;
  }
  static size_t count_kind(const json& events, const std::string& kind) {
    size_t n = 0;
    for (const json& event : events)
      n += event["kind"] == kind;
    return n;
  }
  // The names in the workspace.
  std::set<std::string> workspace_names() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(workspace()))
      names.insert(entry.path().filename().string());
    return names;
  }
  std::string workspace_file(const std::string& name) const {
    std::ifstream in(workspace() / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // A process started with --hold-undo writes "new" over notes.txt (which held "old"), then
  // undoes that write and is killed while the undo's temporary file is written, before its
  // rename. The write's call id.
  std::string kill_while_undoing() {
    lay_notes("old");
    auto doomed = start({"--hold-undo"});
    json session = approved_write(*doomed);
    if (!run_end(*doomed, session))
      throw std::runtime_error("the write did not end");
    std::string call;
    for (const json& event : doomed->result("events", {{"session", session}}))
      if (event["kind"] == "tool.finished")
        call = event["call_id"];
    doomed->write_line(json{{"id", "undo"}, {"cmd", "undo"}, {"args", {{"call_id", call}}}}.dump());
    auto held = doomed->wait_for([](const json& l) { return l.contains("held"); });
    if (!held)
      throw std::runtime_error("the undo was not held");
    EXPECT_TRUE(std::filesystem::exists((*held)["held"].get<std::string>()));
    ::kill(doomed->pid(), SIGKILL);
    doomed->finish();
    EXPECT_EQ(workspace_file("notes.txt"), "new");
    EXPECT_EQ(workspace_names().size(), 2u) << "the undo's temporary file is there";
    return call;
  }
  // notes.txt as `before` has it (absent when empty), and a script that writes "new" over it.
  void lay_notes(const std::optional<std::string>& before) {
    std::filesystem::remove(workspace() / "notes.txt");
    if (before)
      std::ofstream(workspace() / "notes.txt") << *before;
    script(json::array(
        {tool("write_file", {{"path", "notes.txt"}, {"content", "new"}}), {{"text", "written"}}}));
  }
  // A process whose one answer makes `writes` (write_file calls), with the workspace granted, in a
  // session of its own, then ends: the session and the calls in the answer's order, which is the
  // order they ran in.
  std::pair<json, std::vector<std::string>> write_in_one_answer(const json& writes) {
    script(json::array({{{"tools", writes}}, {{"text", "written"}}}));
    auto writer = start();
    json session =
        writer->result("session.new", {{"workspace", workspace()}, {"mode", "autonomous"}})["id"];
    writer->result("grant.add",
                   {{"kind", "path"}, {"value", workspace().string()}, {"write", true}});
    writer->result("send", {{"session", session}, {"text", "go"}});
    auto end = run_end(*writer, session);
    if (!end || (*end)["outcome"] != "Done")
      throw std::runtime_error("the writes did not end well: " + (end ? end->dump() : ""));
    std::vector<std::string> calls;
    for (const json& event : writer->result("events", {{"session", session}}))
      if (event["kind"] == "tool.finished")
        calls.push_back(event["call_id"]);
    EXPECT_EQ(writer->finish(), 0);
    return {session, calls};
  }
  // An answer of sixty words, which takes a while to stream.
  static std::string sixty_words() {
    std::string words;
    for (int n = 0; n < 60; ++n)
      words += "word" + std::to_string(n) + " ";
    return words;
  }
  // The session's next message is taken and answered, and its plan says so.
  void expect_next_message_answered(ApiProcess& api, const json& session) {
    script(json::array({{{"text", "answer two"}}}));
    size_t before = api.lines().size();
    ASSERT_EQ(api.result("send", {{"session", session}, {"text", "two"}}),
              (json{{"started", true}}));
    auto end = run_end(api, session, 60s, before);
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, (json{{"event", "run"}, {"outcome", "Done"}, {"session", session}}));
    EXPECT_EQ(api.result("plan", {{"session", session}})["state"], "done");
  }
  // The undo of `call` is among the session's `events` once, by the person, as `done` says, and
  // `api` answers another, forced or not, that it was already undone.
  static void expect_undone_once(ApiProcess& api, const json& events, const std::string& call,
                                 const std::string& done) {
    EXPECT_EQ(count_kind(events, "undo.applied"), 1u) << events.dump();
    for (const json& event : events)
      if (event["kind"] == "undo.applied") {
        EXPECT_EQ(event["call_id"], call);
        EXPECT_EQ(event["actor"], "human");
        EXPECT_NE(event["text"].get<std::string>().find(done), std::string::npos) << event["text"];
      }
    for (bool force : {false, true})
      EXPECT_EQ(api.error("undo", {{"call_id", call}, {"force", force}}),
                "call " + call + " was already undone")
          << force;
  }
  // What an undo of the write over notes.txt does, by what notes.txt held before the write.
  struct UndoCase {
    std::string name;
    std::optional<std::string> before;
    std::string done;
  };
  static std::vector<UndoCase> undo_cases() {
    return {{"over a file", "old", "previous content restored (" + hash_of_old() + ")"},
            {"a new file", std::nullopt, "file removed (it did not exist before)"}};
  }
  // An undo held once its file is back and before its record: a process started with
  // --hold-undo-record writes "new" over notes.txt (as `before` has it), the person approves, and
  // the write is undone up to that moment.
  struct HeldUndo {
    std::unique_ptr<ApiProcess> process;
    json session;
    std::string call;
  };
  HeldUndo hold_undo_before_its_record(const std::optional<std::string>& before) {
    lay_notes(before);
    HeldUndo held{start({"--hold-undo-record"}), json(), ""};
    held.session = approved_write(*held.process);
    if (!run_end(*held.process, held.session))
      throw std::runtime_error("the write did not end");
    for (const json& event : held.process->result("events", {{"session", held.session}}))
      if (event["kind"] == "tool.finished")
        held.call = event["call_id"];
    held.process->write_line(
        json{{"id", "undo"}, {"cmd", "undo"}, {"args", {{"call_id", held.call}}}}.dump());
    auto at = held.process->wait_for([](const json& l) { return l.contains("held"); });
    if (!at)
      throw std::runtime_error("the undo was not held");
    const std::string notes = (std::filesystem::canonical(workspace()) / "notes.txt").string();
    EXPECT_EQ((*at)["held"], notes);
    return held;
  }
  // A new session in `api` whose message's write the person approves; the session's id.
  json approved_write(ApiProcess& api) {
    json session = api.result("session.new", {{"workspace", workspace()}, {"mode", "ask"}})["id"];
    send_and_approve(api, session);
    return session;
  }
  // After the undo of `call`: notes.txt holds `before` again (or is gone), nothing lies beside
  // it, a second undo says it was already undone and the ledger verifies. `api` is finished.
  void expect_undone_for_good(ApiProcess& api, const std::string& call,
                              const std::optional<std::string>& before) {
    if (before)
      EXPECT_EQ(workspace_file("notes.txt"), *before);
    else
      EXPECT_FALSE(std::filesystem::exists(workspace() / "notes.txt"));
    EXPECT_EQ(api.error("undo", {{"call_id", call}}), "call " + call + " was already undone");
    EXPECT_EQ(workspace_names(),
              before ? std::set<std::string>{"notes.txt"} : std::set<std::string>{});
    EXPECT_EQ(api.result("verify")["ok"], true);
    EXPECT_EQ(api.finish(), 0);
  }
  static std::string being_undone(const std::string& call) {
    return "call " + call + " is being undone by another request; try again once it has finished";
  }
  // Asks `check` again, a little later each time, until it holds or `at_most` has gone by.
  static bool eventually(const std::function<bool()>& check, std::chrono::seconds at_most = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + at_most;
    for (;;) {
      if (check())
        return true;
      if (std::chrono::steady_clock::now() > deadline)
        return false;
      std::this_thread::sleep_for(50ms);
    }
  }
  static std::string restored(const std::string& path) {
    return path + ": previous content restored (" + hash_of_old() + ")";
  }
  // The SHA-256 of "old".
  static std::string hash_of_old() {
    return "cba06b5736faf67e54b07b561eae94395e774c517a7d910a54369e1263ccfbd4";
  }

  TempFolder m_tmp;
};

TEST_F(ApiProcesses, TwoProcessesStartingAtOnceOnANewDataHomeBothStart) {
  for (int round = 0; round < 3; ++round) {
    std::string fresh = (m_tmp.path() / ("new" + std::to_string(round))).string();
    ApiProcess a(fresh);
    ApiProcess b(fresh);
    a.write_line(json{{"id", 1}, {"cmd", "status"}}.dump());
    b.write_line(json{{"id", 1}, {"cmd", "status"}}.dump());
    for (ApiProcess* api : {&a, &b}) {
      auto reply = api->wait_for([](const json& l) { return l.value("id", json()) == 1; });
      ASSERT_TRUE(reply);
      EXPECT_TRUE(reply->contains("result")) << reply->dump();
    }
    EXPECT_EQ(a.result("status")["device_key"], b.result("status")["device_key"]);
    EXPECT_EQ(a.finish(), 0);
    EXPECT_EQ(b.finish(), 0);
  }
}

TEST_F(ApiProcesses, ASecondProcessStartingLeavesTheFirstOnesCommandRunning) {
  script(json::array({sleep_for(3), {{"text", "slept"}}}));
  auto first = start();
  json session = first->result("session.new", {{"workspace", workspace()}, {"mode", "ask"}})["id"];
  send_and_approve(*first, session);
  ASSERT_TRUE(
      first->wait_event("ledger", [](const json& p) { return p["kind"] == "tool.started"; }));

  auto second = start();
  EXPECT_TRUE(second->result("status").is_object());

  auto end = run_end(*first, session);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, (json{{"event", "run"}, {"outcome", "Done"}, {"session", session}}));
  json events = second->result("events", {{"session", session}});
  EXPECT_EQ(count_kind(events, "tool.finished"), 1u);
  EXPECT_EQ(count_kind(events, "tool.interrupted"), 0u);
  EXPECT_EQ(second->result("verify")["ok"], true);
  EXPECT_EQ(first->finish(), 0);
  EXPECT_EQ(second->finish(), 0);
}

TEST_F(ApiProcesses, AWaitingSessionIsResumedByOneProcessOnly) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // A run that waits for a decision when its process closes.
    script(json::array(
        {tool("write_file", {{"path", "r" + std::to_string(round) + ".txt"}, {"content", "x"}}),
         {{"text", "written"}}}));
    json session;
    std::string hash;
    {
      auto maker = start();
      session = maker->result("session.new", {{"workspace", workspace()}, {"mode", "ask"}})["id"];
      maker->result("send", {{"session", session}, {"text", "write"}});
      auto asked = maker->wait_event("approval");
      ASSERT_TRUE(asked);
      hash = (*asked)["payload"]["request_hash"];
      ASSERT_EQ(maker->finish(), 0);
    }
    script(json::array({{{"text", "written"}}}));

    // Two processes start at once; each one's first request resumes the waiting sessions.
    auto a = start();
    auto b = start();
    a->write_line(json{{"id", "first"}, {"cmd", "status"}}.dump());
    b->write_line(json{{"id", "first"}, {"cmd", "status"}}.dump());
    for (ApiProcess* api : {a.get(), b.get()})
      ASSERT_TRUE(api->wait_for([](const json& l) { return l.value("id", json()) == "first"; }));
    a->result("decide", {{"request_hash", hash}, {"approve", true}});

    // The run ends in one of them; then both go idle and the ledger holds one end.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline)
      for (ApiProcess* api : {a.get(), b.get()})
        ended = ended || run_end(*api, session, 1s).has_value();
    ASSERT_TRUE(ended);
    for (ApiProcess* api : {a.get(), b.get()})
      while (api->result("busy", {{"session", session}}) == true &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    json events = a->result("events", {{"session", session}});
    EXPECT_EQ(count_kind(events, "run.ended"), 1u);
    EXPECT_EQ(count_kind(events, "tool.finished"), 1u);
    EXPECT_EQ(a->result("verify")["ok"], true);
    EXPECT_EQ(a->finish(), 0);
    EXPECT_EQ(b->finish(), 0);
  }
}

TEST_F(ApiProcesses, ACallOfAKilledProcessDoesNotHoldItsSessionUp) {
  auto survivor = start();
  EXPECT_TRUE(survivor->result("status").is_object());

  script(json::array({sleep_for(15), {{"text", "never"}}}));
  json session;
  {
    auto doomed = start();
    session = doomed->result("session.new", {{"workspace", workspace()}, {"mode", "ask"}})["id"];
    send_and_approve(*doomed, session);
    ASSERT_TRUE(
        doomed->wait_event("ledger", [](const json& p) { return p["kind"] == "tool.started"; }));
    ::kill(doomed->pid(), SIGKILL);
    doomed->finish();
  }

  script(json::array({{{"text", "still here"}}}));
  // The killed process's run may be announced as paused before the survivor runs the session,
  // and so after the message is sent too: its own run's end is the first other outcome.
  size_t before = survivor->lines().size();
  EXPECT_EQ(survivor->result("send", {{"session", session}, {"text", "are you there?"}}),
            (json{{"started", true}}));
  // The survivor may also end the killed run itself first, told as cut off.
  size_t line = 0;
  auto ended = survivor->wait_for(
      [&](const json& l) {
        return line++ >= before && l.value("event", json()) == "run" &&
               l["payload"]["session"] == session && l["payload"].value("outcome", "") == "Done";
      },
      60s);
  ASSERT_TRUE(ended);
  auto end = std::optional<json>((*ended)["payload"]);
  EXPECT_EQ(*end, (json{{"event", "run"}, {"outcome", "Done"}, {"session", session}}));
  json events = survivor->result("events", {{"session", session}});
  EXPECT_EQ(count_kind(events, "tool.interrupted"), 1u);
  EXPECT_EQ(count_kind(events, "model.response"), 2u);
  EXPECT_EQ(survivor->result("verify")["ok"], true);
  EXPECT_EQ(survivor->finish(), 0);
}

// The process ends at each moment of a run whose answer holds two calls: the window's next
// messages are answered without a resume, the call that never ran is closed with a result that
// says so, and nothing recorded is lost.
TEST_F(ApiProcesses, ASessionCutOffInTheMiddleOfAnAnswerTakesTheNextMessages) {
  struct Case {
    // "kill": the api process is killed while the first call, a command, runs; otherwise
    // agent-run ends at this step of the first call, a read, as a kill would.
    std::string stop;
    std::string first_closed;  // how the first call ends up closed
  };
  const Case cases[] = {
      {"kill", "tool.interrupted"},    {"proposed", "tool.denied"},   {"allowed", "tool.denied"},
      {"started", "tool.interrupted"}, {"finished", "tool.finished"},
  };
  const std::string not_run = "    not executed: the process stopped before this ran";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stop);
    const json first_call =
        c.stop == "kill"
            ? json{{"name", "run_command"}, {"input", {{"program", "sleep"}, {"args", {"30"}}}}}
            : json{{"name", "list_files"}, {"input", {{"path", "."}}}};
    script(
        json::array({{{"tools", {first_call, {{"name", "list_files"}, {"input", json::object()}}}}},
                     {{"text", "unreached"}}}));
    json session;
    {
      auto first = start();
      session =
          first->result("session.new", {{"workspace", workspace()}, {"mode", "autonomous"}})["id"];
      first->result("grant.add", {{"kind", "command"}, {"value", "sleep"}});
      if (c.stop == "kill") {
        first->result("send", {{"session", session}, {"text", "go"}});
        auto started = [](const json& l) {
          return l.value("event", "") == "ledger" && l["payload"]["kind"] == "tool.started";
        };
        auto begun = first->wait_for(
            [&](const json& l) { return started(l) || l.value("event", "") == "approval"; });
        ASSERT_TRUE(begun);
        // Without Landlock the policy asks before any command, grant or not.
        if ((*begun)["event"] == "approval") {
          first->result("decide",
                        {{"request_hash", (*begun)["payload"]["request_hash"]}, {"approve", true}});
          ASSERT_TRUE(first->wait_for(started));
        }
        ::kill(first->pid(), SIGKILL);
        first->finish();
      } else {
        ASSERT_EQ(first->finish(), 0);
        ShellRun cut = run_in_shell(
            "agent-run --data " + home().string() + " --script " +
            (home() / "demo-script.json").string() + " --workspace " + workspace().string() +
            " --session " + session.get<std::string>() + " --message go --exit-at " + c.stop);
        ASSERT_EQ(cut.status, 86) << cut.out;
      }
    }

    auto api = start();
    for (int n = 1; n <= 2; ++n) {
      const std::string text = n == 1 ? "one" : "two";
      script(json::array({{{"text", "answer " + text}}}));
      EXPECT_EQ(api->result("send", {{"session", session}, {"text", text}}),
                (json{{"started", true}}));
      auto end = nth_run_end(*api, session, n);
      ASSERT_TRUE(end);
      EXPECT_EQ(*end, (json{{"event", "run"}, {"outcome", "Done"}, {"session", session}}));
    }

    json events = api->result("events", {{"session", session}});
    std::vector<std::string> calls;  // in the order of the answer
    for (const json& event : events)
      if (event["kind"] == "tool.proposed")
        calls.push_back(event["call_id"]);
    ASSERT_EQ(calls.size(), 2u) << events.dump();
    // Each call is closed once, before the first new message; the second was never run.
    auto closing = [&](const std::string& call) {
      std::vector<json> found;
      for (const json& event : events)
        if (event["call_id"] == call &&
            (event["kind"] == "tool.finished" || event["kind"] == "tool.denied" ||
             event["kind"] == "tool.interrupted"))
          found.push_back(event);
      return found;
    };
    auto first_closing = closing(calls[0]);
    auto second_closing = closing(calls[1]);
    ASSERT_EQ(first_closing.size(), 1u) << events.dump();
    ASSERT_EQ(second_closing.size(), 1u) << events.dump();
    EXPECT_EQ(first_closing[0]["kind"], c.first_closed);
    if (c.first_closed == "tool.denied") {
      EXPECT_EQ(first_closing[0]["text"], not_run);
    }
    EXPECT_EQ(second_closing[0]["kind"], "tool.denied");
    EXPECT_EQ(second_closing[0]["text"], not_run);
    EXPECT_EQ(count_kind(events, "tool.started"),
              c.stop == "proposed" || c.stop == "allowed" ? 0u : 1u);

    std::vector<json> said;
    for (const json& event : events)
      if (event["kind"] == "msg.user" || event["kind"] == "model.response")
        said.push_back(event["text"]);
    EXPECT_EQ(said, (std::vector<json>{"you> go", nullptr, "you> one", "brenvik> answer one",
                                       "you> two", "brenvik> answer two"}));
    uint64_t first_message = 0;
    for (const json& event : events)
      if (event["kind"] == "msg.user" && event["text"] == "you> one")
        first_message = event["seq"];
    EXPECT_LT(second_closing[0]["seq"].get<uint64_t>(), first_message);
    EXPECT_EQ(api->result("verify")["ok"], true);
    EXPECT_EQ(api->finish(), 0);
  }
}

TEST_F(ApiProcesses, AnApprovalAskedInOneProcessIsAnnouncedByTheOtherAndDecidedThere) {
  script(json::array({tool("write_file", {{"path", "both.txt"}, {"content", "from the first"}}),
                      {{"text", "written"}}}));
  auto first = start();
  auto second = start();
  // Each listens from its first request on, as a window does.
  EXPECT_TRUE(second->result("status").is_object());
  json session = first->result("session.new", {{"workspace", workspace()}, {"mode", "ask"}})["id"];
  first->result("send", {{"session", session}, {"text", "write"}});
  auto asked = first->wait_event("approval");
  ASSERT_TRUE(asked);
  auto asked_at = std::chrono::steady_clock::now();
  std::string hash = (*asked)["payload"]["request_hash"];

  // The other process puts out the same approval record, well within a generous deadline.
  auto heard = second->wait_event(
      "approval", [&](const json& p) { return p["request_hash"] == hash; }, 20s);
  ASSERT_TRUE(heard) << "the second process never announced the approval";
  EXPECT_LT(std::chrono::steady_clock::now() - asked_at, 20s);
  EXPECT_EQ((*heard)["payload"], (*asked)["payload"]);
  EXPECT_EQ((*heard)["payload"]["state"], "pending");

  // A decision through the second process lets the first one's run write and end.
  EXPECT_EQ(second->result("decide", {{"request_hash", hash}, {"approve", true}}),
            (json{{"recorded", true}}));
  auto end = run_end(*first, session);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, (json{{"event", "run"}, {"outcome", "Done"}, {"session", session}}));
  std::ifstream written(workspace() / "both.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "from the first");
  auto heard_end = run_end(*second, session, 20s);
  ASSERT_TRUE(heard_end) << "the second process never announced the run's end";
  EXPECT_EQ(*heard_end, *end);

  // Each process announces every event of the session that it did not record through a method
  // of its own (the session's creation in the first, the decision in the second), each once.
  json events = first->result("events", {{"session", session}});
  std::map<std::string, uint64_t> seq_of;
  std::set<uint64_t> all;
  for (const json& event : events) {
    all.insert(event["seq"].get<uint64_t>());
    seq_of[event["kind"]] = event["seq"];
  }
  ASSERT_TRUE(seq_of.contains("session.started") && seq_of.contains("approval.decided"));
  uint64_t decided = seq_of["approval.decided"];
  ASSERT_TRUE(first->wait_event(
      "ledger", [&](const json& p) { return p["seq"] == decided; }, 20s))
      << "the first process never announced the decision made in the second";
  struct Side {
    ApiProcess* api;
    uint64_t own_method_event;
  };
  for (Side side : {Side{first.get(), seq_of["session.started"]}, Side{second.get(), decided}}) {
    std::vector<uint64_t> seqs = announced(*side.api, session);
    std::multiset<uint64_t> counted(seqs.begin(), seqs.end());
    std::set<uint64_t> expected = all;
    expected.erase(side.own_method_event);
    EXPECT_EQ(std::set<uint64_t>(seqs.begin(), seqs.end()), expected);
    for (uint64_t seq : expected)
      EXPECT_EQ(counted.count(seq), 1u) << "seq " << seq << " announced more than once";
  }
  EXPECT_EQ(second->result("verify")["ok"], true);
  EXPECT_EQ(first->finish(), 0);
  EXPECT_EQ(second->finish(), 0);
}

// The person approves in the second process; the first, whose run waited for that decision, is
// killed before it starts the call. The second carries the call out, and a restarted first
// process takes the next message.
TEST_F(ApiProcesses, AnApprovalGivenInOneProcessIsCarriedOutWhenTheWaitingOneIsKilled) {
  json session;
  std::string call;
  std::unique_ptr<ApiProcess> second;
  // The kill may come after the first process began the call; the next round tries again.
  for (int round = 0; round < 10 && call.empty(); ++round) {
    const std::string file = "approved" + std::to_string(round) + ".txt";
    script(json::array(
        {tool("write_file", {{"path", file}, {"content", "yes"}}), {{"text", "written"}}}));
    auto first = start();
    second = start();
    EXPECT_TRUE(second->result("status").is_object());
    session = first->result("session.new", {{"workspace", workspace()}, {"mode", "ask"}})["id"];
    first->result("send", {{"session", session}, {"text", "write"}});
    ASSERT_TRUE(first->wait_event("approval"));
    auto heard = second->wait_event("approval", nullptr, 20s);
    ASSERT_TRUE(heard);
    // Written once the first process is gone: what it answers then goes to its next run.
    script(json::array({{{"text", "written"}}}));
    EXPECT_EQ(second->result("decide", {{"request_hash", (*heard)["payload"]["request_hash"]},
                                        {"approve", true}}),
              (json{{"recorded", true}}));
    ::kill(first->pid(), SIGKILL);
    first->finish();
    json events = second->result("events", {{"session", session}});
    if (count_kind(events, "tool.started") == 0) {
      for (const json& event : events)
        if (event["kind"] == "tool.proposed")
          call = event["call_id"];
    } else {
      EXPECT_EQ(second->finish(), 0);
      second.reset();
    }
  }
  ASSERT_FALSE(call.empty()) << "the first process began the call every time";

  // The second process takes the session up once the first one's claim is gone.
  auto done = second->wait_event(
      "ledger", [&](const json& p) { return p["kind"] == "tool.finished" && p["call_id"] == call; },
      30s);
  ASSERT_TRUE(done) << "the approved call was never carried out";
  // Announced as waiting when the first process's claim goes, then ended by its own run.
  auto end = second->wait_event("run", [&](const json& p) {
    return p["session"] == session && p.value("outcome", "") != "Waiting";
  });
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)["payload"], (json{{"event", "run"}, {"outcome", "Done"}, {"session", session}}));

  auto restarted = start();
  script(json::array({{{"text", "answer two"}}}));
  EXPECT_EQ(restarted->result("send", {{"session", session}, {"text", "two"}}),
            (json{{"started", true}}));
  auto answered = run_end(*restarted, session);
  ASSERT_TRUE(answered);
  EXPECT_EQ(*answered, (json{{"event", "run"}, {"outcome", "Done"}, {"session", session}}));
  json events = restarted->result("events", {{"session", session}});
  EXPECT_EQ(count_kind(events, "tool.started"), 1u);
  EXPECT_EQ(count_kind(events, "tool.finished"), 1u);
  EXPECT_EQ(count_kind(events, "tool.denied"), 0u);
  std::vector<json> said;
  for (const json& event : events)
    if (event["kind"] == "msg.user" || event["kind"] == "model.response")
      said.push_back(event["text"]);
  EXPECT_EQ(said, (std::vector<json>{"you> write", nullptr, "brenvik> written", "you> two",
                                     "brenvik> answer two"}));
  EXPECT_EQ(restarted->result("verify")["ok"], true);
  EXPECT_EQ(restarted->finish(), 0);
  EXPECT_EQ(second->finish(), 0);
}

// A call whose request the person approved is left behind, not started: by a process killed
// right after the decision, or by a decision entered while no run could start.
class ApprovedCallLeft : public ApiProcesses {
 protected:
  // A run that records the person's approval and ends there as a kill would; the session.
  std::string approve_and_stop() {
    std::string session;
    {
      auto maker = start();
      session = maker->result("session.new", {{"workspace", workspace()}, {"mode", "ask"}})["id"];
      EXPECT_EQ(maker->finish(), 0);
    }
    script(json::array({tool("write_file", {{"path", "left.txt"}, {"content", "approved"}}),
                        {{"text", "unreached"}}}));
    ShellRun cut = run_in_shell("agent-run --data " + home().string() + " --script " +
                                (home() / "demo-script.json").string() + " --workspace " +
                                workspace().string() + " --session " + session +
                                " --message write --decide approve --exit-at decided");
    EXPECT_EQ(cut.status, 86) << cut.out;
    return session;
  }
  // The call was carried out once and never closed as not run; what was said, in order.
  static void expect_carried_out(ApiProcess& api, const std::string& session,
                                 const std::vector<json>& said) {
    json events = api.result("events", {{"session", session}});
    EXPECT_EQ(count_kind(events, "tool.started"), 1u) << events.dump();
    EXPECT_EQ(count_kind(events, "tool.finished"), 1u);
    EXPECT_EQ(count_kind(events, "tool.denied"), 0u);
    std::vector<json> texts;
    for (const json& event : events)
      if (event["kind"] == "msg.user" || event["kind"] == "model.response")
        texts.push_back(event["text"]);
    EXPECT_EQ(texts, said);
    EXPECT_EQ(api.result("verify")["ok"], true);
  }
};

TEST_F(ApprovedCallLeft, IsCarriedOutWhenTheNextProcessStarts) {
  const std::string session = approve_and_stop();
  script(json::array({{{"text", "written"}}}));
  auto api = start();
  EXPECT_TRUE(api->result("status").is_object());
  auto end = run_end(*api, session);
  ASSERT_TRUE(end) << "the approved call was never taken up";
  EXPECT_EQ(*end, (json{{"event", "run"}, {"outcome", "Done"}, {"session", session}}));
  EXPECT_EQ(workspace_file("left.txt"), "approved");
  expect_carried_out(*api, session, {"you> write", nullptr, "brenvik> written"});
  EXPECT_EQ(api->finish(), 0);
}

TEST_F(ApprovedCallLeft, IsCarriedOutBeforeTheNextMessageWhenNoRunCouldStart) {
  script(json::array(
      {tool("write_file", {{"path", "left.txt"}, {"content", "approved"}}), {{"text", "no"}}}));
  json session;
  {
    auto first = start();
    session = first->result("session.new", {{"workspace", workspace()}, {"mode", "ask"}})["id"];
    first->result("send", {{"session", session}, {"text", "write"}});
    ASSERT_TRUE(first->wait_event("approval"));
    ASSERT_EQ(first->finish(), 0);  // the run stops waiting; the request stays pending
  }
  // No provider can be built: the run neither resumes at the start nor after the decision.
  std::filesystem::remove(home() / "demo-script.json");
  auto api = start();
  json pending = api->result("approvals");
  ASSERT_EQ(pending.size(), 1u);
  // Recorded, and answered so, with the reason the call waits.
  json decided =
      api->result("decide", {{"request_hash", pending[0]["request_hash"]}, {"approve", true}});
  EXPECT_EQ(decided["recorded"], true) << decided.dump();
  ASSERT_TRUE(decided.contains("deferred")) << decided.dump();
  EXPECT_NE(decided["deferred"].get<std::string>(), "");
  EXPECT_EQ(api->result("approvals"), json::array());
  EXPECT_EQ(api->result("busy", {{"session", session}}), false);
  EXPECT_FALSE(std::filesystem::exists(workspace() / "left.txt"));

  // Once it can be, the next message carries the call out first, then is answered.
  script(json::array({{{"text", "answer"}}}));
  EXPECT_EQ(api->result("send", {{"session", session}, {"text", "next"}}),
            (json{{"started", true}}));
  auto end = run_end(*api, session);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, (json{{"event", "run"}, {"outcome", "Done"}, {"session", session}}));
  EXPECT_EQ(workspace_file("left.txt"), "approved");
  expect_carried_out(*api, session, {"you> write", nullptr, "you> next", "brenvik> answer"});
  EXPECT_EQ(api->finish(), 0);
}

// A message answered as started is in the record, however soon after the answer its process is
// killed: answered by the model, or behind a call the person approved that runs for two seconds
// first. The next start takes the run behind the approved call up and answers it (a run with
// nothing to carry out is ended as cut off instead, its message kept).
TEST_F(ApprovedCallLeft, AMessageAnsweredAsStartedOutlivesAKill) {
  auto messages_of = [](ApiProcess& api, const json& session) {
    std::vector<std::string> texts;
    for (const json& event : api.result("events", {{"session", session}}))
      if (event["kind"] == "msg.user")
        texts.push_back(event["text"]);
    return texts;
  };
  script(json::array({{{"text", "answered"}}}));
  auto reader = start();
  EXPECT_TRUE(reader->result("status").is_object());
  const int kTries = 20;
  int kept = 0;
  for (int n = 0; n < kTries; ++n) {
    json session = reader->result("session.new", {{"workspace", workspace()}})["id"];
    auto doomed = start();
    const std::string text = "message " + std::to_string(n);
    ASSERT_EQ(doomed->result("send", {{"session", session}, {"text", text}}),
              (json{{"started", true}}));
    ::kill(doomed->pid(), SIGKILL);
    doomed->finish();
    kept += messages_of(*reader, session) == std::vector<std::string>{"you> " + text};
  }
  EXPECT_EQ(kept, kTries);
  EXPECT_EQ(reader->finish(), 0);

  // Behind a command the person approved while no model could be reached: the command takes two
  // seconds, the answer does not.
  const int kApprovedTries = 3;
  kept = 0;
  for (int n = 0; n < kApprovedTries; ++n) {
    script(json::array({sleep_for(2), {{"text", "unreached"}}}));
    json session;
    {
      auto maker = start();
      session = maker->result("session.new", {{"workspace", workspace()}, {"mode", "ask"}})["id"];
      maker->result("send", {{"session", session}, {"text", "sleep"}});
      ASSERT_TRUE(maker->wait_event("approval"));
      ASSERT_EQ(maker->finish(), 0);
    }
    std::filesystem::remove(home() / "demo-script.json");
    auto doomed = start();
    json pending = doomed->result("approvals");
    ASSERT_EQ(pending.size(), 1u);
    json decided = doomed->request(
        "decide", {{"request_hash", pending[0]["request_hash"]}, {"approve", true}});
    EXPECT_TRUE(decided.contains("result") && decided["result"].contains("deferred"))
        << decided.dump();
    script(json::array({{{"text", "slept"}}}));
    ASSERT_EQ(doomed->result("send", {{"session", session}, {"text", "next"}}),
              (json{{"started", true}}));
    ::kill(doomed->pid(), SIGKILL);
    doomed->finish();
    auto reader_again = start();
    kept +=
        messages_of(*reader_again, session) == std::vector<std::string>{"you> sleep", "you> next"};
    // The start settles cut-off runs before it answers anything.
    json events = reader_again->result("events", {{"session", session}});
    if (count_kind(events, "tool.interrupted") == 1u) {
      // The kill came once the command had started: the start closed it as interrupted and, with
      // nothing left to carry out, ended the run as cut off, the message kept for the next one.
      EXPECT_EQ(events.back()["kind"], "run.ended") << events.dump();
      EXPECT_EQ(events.back()["text"], kCutOffText) << events.dump();
      EXPECT_EQ(count_kind(events, "model.response"), 1u) << events.dump();
    } else {
      // Before it: the start takes the approved command up, carries it out, then answers.
      auto end = run_end(*reader_again, session);
      ASSERT_TRUE(end);
      EXPECT_EQ(*end, (json{{"event", "run"}, {"outcome", "Done"}, {"session", session}}));
      events = reader_again->result("events", {{"session", session}});
      EXPECT_EQ(count_kind(events, "tool.finished"), 1u) << events.dump();
      EXPECT_EQ(count_kind(events, "tool.interrupted"), 0u) << events.dump();
      EXPECT_EQ(count_kind(events, "model.response"), 2u) << events.dump();
      EXPECT_EQ(events.back()["kind"], "run.ended");
    }
    EXPECT_EQ(reader_again->result("verify")["ok"], true);
    EXPECT_EQ(reader_again->finish(), 0);
  }
  EXPECT_EQ(kept, kApprovedTries);
}

// A run cut off by a kill at any moment once its message was answered as started: the next start
// ends it as cut off, unless it waits for a decision or ended, so that `plan`, `busy` and the
// events agree, and keeps its message; the next message is answered.
TEST_F(ApiProcesses, ARunCutOffByAKillIsEndedAtTheNextStart) {
  const std::string long_answer = sixty_words();
  std::mt19937 random(std::random_device{}());
  struct Try {
    std::string moment;
    int kill_after_ms = 0;  // once `send` answered
  };
  std::vector<Try> tries = {{"when the run has ended"}, {"while the run waits for a decision"}};
  for (int n = 0; n < 8; ++n)
    tries.push_back({"while the answer streams", static_cast<int>(random() % 700)});
  int cut = 0;
  for (const Try& t : tries) {
    SCOPED_TRACE(t.moment + " (" + std::to_string(t.kill_after_ms) + " ms)");
    const bool waits = t.moment == "while the run waits for a decision";
    script(waits ? json::array({tool("write_file", {{"path", "w.txt"}, {"content", "x"}}),
                                {{"text", "written"}}})
                 : json::array({{{"text", long_answer}}}));
    json session;
    {
      // Twenty milliseconds between words: the answer takes more than a second to stream.
      ApiProcess doomed(home().string(), {"--pause-ms", "20"});
      session = doomed.result("session.new", {{"workspace", workspace()}, {"mode", "ask"}})["id"];
      ASSERT_EQ(doomed.result("send", {{"session", session}, {"text", "hello"}}),
                (json{{"started", true}}));
      if (t.moment == "when the run has ended")
        ASSERT_TRUE(run_end(doomed, session));
      else if (waits)
        ASSERT_TRUE(doomed.wait_event("approval"));
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(t.kill_after_ms));
      ::kill(doomed.pid(), SIGKILL);
      doomed.finish();
    }

    auto next = start();
    json events = next->result("events", {{"session", session}});
    json plan = next->result("plan", {{"session", session}});
    EXPECT_EQ(next->result("busy", {{"session", session}}), waits) << events.dump();
    ASSERT_TRUE(plan.is_object()) << plan.dump();
    std::vector<json> said, ends;
    for (const json& event : events) {
      if (event["kind"] == "msg.user" || event["kind"] == "model.response")
        said.push_back(event["text"]);
      if (event["kind"] == "run.ended")
        ends.push_back(event["text"]);
    }
    ASSERT_FALSE(said.empty()) << events.dump();
    EXPECT_EQ(said[0], "you> hello") << "the message was lost";
    if (waits) {
      // Taken up again at that start, to wait for the decision anew.
      EXPECT_TRUE(ends.empty()) << events.dump();
      EXPECT_EQ(plan["state"], "waiting");
      EXPECT_EQ(next->result("approvals").size(), 1u);
    } else if (said.size() == 2 && events.back()["kind"] == "run.ended" &&
               events.back()["text"].is_null()) {
      EXPECT_EQ(ends, (std::vector<json>{nullptr})) << events.dump();
      EXPECT_EQ(plan["state"], "done");
      EXPECT_NE(t.moment, "while the answer streams") << "the answer came before the kill";
    } else {
      // The run's last event, whatever it was, is followed by its end as cut off.
      ++cut;
      EXPECT_EQ(ends, (std::vector<json>{kCutOffText})) << events.dump();
      EXPECT_EQ(events.back()["kind"], "run.ended") << events.dump();
      EXPECT_EQ(plan["state"], "interrupted");

      // The next message is taken and answered.
      expect_next_message_answered(*next, session);
    }
    EXPECT_EQ(next->result("verify")["ok"], true);
    EXPECT_EQ(next->finish(), 0);
  }
  EXPECT_EQ(cut, 8);
}

// A process killed while its run streams an answer or runs a command: the process left, which
// followed that run, ends it as the next start would, within a few looks rather than at its own
// next start, so that its `plan`, `busy`, transcript and "run" notices agree; the call left
// running is interrupted, and the next message is answered.
TEST_F(ApiProcesses, ARunOfAKilledProcessIsEndedByTheProcessLeft) {
  const std::string long_answer = sixty_words();
  for (bool streams : {true, false}) {
    SCOPED_TRACE(streams ? "while the answer streams" : "while a command runs");
    auto survivor = start();
    EXPECT_TRUE(survivor->result("status").is_object());
    script(streams ? json::array({{{"text", long_answer}}})
                   : json::array({sleep_for(15), {{"text", "never"}}}));
    json session;
    {
      // Fifty milliseconds between words: the answer takes three seconds to stream.
      ApiProcess doomed(home().string(), {"--pause-ms", "50"});
      session = doomed.result("session.new", {{"workspace", workspace()}, {"mode", "ask"}})["id"];
      if (streams) {
        doomed.result("send", {{"session", session}, {"text", "hello"}});
        ASSERT_TRUE(doomed.wait_event("partial"));
      } else {
        send_and_approve(doomed, session);
        ASSERT_TRUE(
            doomed.wait_event("ledger", [](const json& p) { return p["kind"] == "tool.started"; }));
      }
      // Followed there: the survivor has announced the run's start.
      ASSERT_TRUE(survivor->wait_event("ledger", [&](const json& p) {
        return p["session"] == session && p["kind"] == "run.started";
      }));
      ::kill(doomed.pid(), SIGKILL);
      doomed.finish();
    }
    auto end = survivor->wait_event("run", [&](const json& p) {
      return p["session"] == session && p.value("outcome", "") != "Waiting";
    });
    ASSERT_TRUE(end) << "the process left never ended the run";
    EXPECT_EQ((*end)["payload"],
              (json{{"error", kCutOffText}, {"event", "run"}, {"session", session}}));
    EXPECT_EQ(survivor->result("busy", {{"session", session}}), false);
    EXPECT_EQ(survivor->result("plan", {{"session", session}})["state"], "interrupted");
    json events = survivor->result("events", {{"session", session}});
    EXPECT_EQ(events.back()["kind"], "run.ended");
    EXPECT_EQ(events.back()["text"], kCutOffText);
    EXPECT_EQ(count_kind(events, "tool.interrupted"), streams ? 0u : 1u);
    // What it recorded reached its window: the interruption and the end.
    std::vector<uint64_t> told = announced(*survivor, session);
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.back(), events.back()["seq"]);

    expect_next_message_answered(*survivor, session);
    EXPECT_EQ(survivor->result("verify")["ok"], true);
    EXPECT_EQ(survivor->finish(), 0);
  }
}

// The person approves in the process that runs the session (here before that run could begin)
// and the process is killed: the other process, alone from then on, reads the decision in the
// same look that finds the first gone, or in the one before, and carries the call out then,
// not after its long sleep, here an hour.
TEST_F(ApiProcesses, AnApprovedCallOfAKilledProcessIsTakenUpByTheLookThatFindsItGone) {
  const int kTries = 6;
  for (int n = 0; n < kTries; ++n) {
    SCOPED_TRACE("try " + std::to_string(n));
    const std::string file = "taken" + std::to_string(n) + ".txt";
    script(json::array(
        {tool("write_file", {{"path", file}, {"content", "yes"}}), {{"text", "unreached"}}}));
    json session;
    {
      auto maker = start();
      session = maker->result("session.new", {{"workspace", workspace()}, {"mode", "ask"}})["id"];
      maker->result("send", {{"session", session}, {"text", "write"}});
      ASSERT_TRUE(maker->wait_event("approval"));
      ASSERT_EQ(maker->finish(), 0);  // the run stops waiting; the request stays pending
    }
    script(json::array({{{"text", "written"}}}));
    // Stands for the run of the process about to be killed: no process begins the session's run
    // until it is let go.
    auto holder = daemon::HomeLock::acquire(home());
    ASSERT_TRUE(holder) << holder.error().message();
    if ((*holder)->exclusive())
      (*holder)->share();
    auto claimed = (*holder)->claim_session(session.get<std::string>());
    ASSERT_TRUE(claimed && *claimed);
    auto doomed = start();
    auto survivor = start({"--alone-look-ms", "3600000"});
    json pending = doomed->result("approvals");
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_TRUE(survivor->result("status").is_object());
    // Past the short while after a process opened the lock file, in which the survivor looks
    // often whoever is there.
    std::this_thread::sleep_for(2 * daemon::kForeignOpened);
    EXPECT_EQ(
        doomed->result("decide", {{"request_hash", pending[0]["request_hash"]}, {"approve", true}}),
        (json{{"recorded", true}}));
    ::kill(doomed->pid(), SIGKILL);
    doomed->finish();
    holder->reset();

    auto done = survivor->wait_event(
        "ledger",
        [&](const json& p) { return p["kind"] == "tool.finished" && p["session"] == session; },
        120s);
    ASSERT_TRUE(done) << "the approved call was not taken up";
    auto end = survivor->wait_event("run", [&](const json& p) {
      return p["session"] == session && p.value("outcome", "") == "Done";
    });
    ASSERT_TRUE(end);
    EXPECT_EQ(workspace_file(file), "yes");
    json events = survivor->result("events", {{"session", session}});
    EXPECT_EQ(count_kind(events, "tool.started"), 1u);
    EXPECT_EQ(survivor->result("verify")["ok"], true);
    EXPECT_EQ(survivor->finish(), 0);
  }
}

TEST_F(ApiProcesses, ARunThatPausesInOneProcessIsAnnouncedAsWaitingByTheOther) {
  // However the first process ends while its run waits, the run records no end of its own.
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "closed");
    script(json::array(
        {tool("write_file", {{"path", "later.txt"}, {"content", "x"}}), {{"text", "written"}}}));
    auto first = start();
    auto second = start();
    EXPECT_TRUE(second->result("status").is_object());
    json session =
        first->result("session.new", {{"workspace", workspace()}, {"mode", "ask"}})["id"];
    first->result("send", {{"session", session}, {"text", "write"}});
    ASSERT_TRUE(first->wait_event("approval"));
    ASSERT_TRUE(second->wait_event("approval", nullptr, 20s));
    EXPECT_EQ(second->result("busy", {{"session", session}}), true);

    if (killed)
      ::kill(first->pid(), SIGKILL);
    first->finish();
    auto paused = run_end(*second, session, 20s);
    ASSERT_TRUE(paused) << "the second process never announced that the run paused";
    EXPECT_EQ(*paused, (json{{"event", "run"}, {"outcome", "Waiting"}, {"session", session}}));
    EXPECT_EQ(second->result("busy", {{"session", session}}), false);
    EXPECT_EQ(second->finish(), 0);
  }
}

TEST_F(ApiProcesses, AnUndoKilledWhileItWritesLeavesNothingOnceAProcessStartsAlone) {
  const std::string call = kill_while_undoing();

  auto next = start();
  EXPECT_TRUE(next->result("status").is_object());
  EXPECT_EQ(workspace_names(), std::set<std::string>{"notes.txt"});
  EXPECT_EQ(next->result("undo", {{"call_id", call}})["result"],
            restored((std::filesystem::canonical(workspace()) / "notes.txt").string()));
  EXPECT_EQ(workspace_file("notes.txt"), "old");
  EXPECT_EQ(workspace_names(), std::set<std::string>{"notes.txt"});
  EXPECT_EQ(next->result("verify")["ok"], true);
  EXPECT_EQ(next->finish(), 0);
}

// A write killed once the file is replaced and before its result is recorded: the call is
// interrupted at the next start, and undoing it puts back what was there, or removes the file it
// created.
TEST_F(ApiProcesses, AWriteKilledBeforeItsResultIsRecordedCanBeUndone) {
  struct Case {
    std::string name;
    std::optional<std::string> before;
    std::string done;
  };
  const std::string notes = (std::filesystem::canonical(workspace()) / "notes.txt").string();
  const Case cases[] = {
      {"over a file", "old", restored(notes)},
      {"a new file", std::nullopt, notes + ": file removed (it did not exist before)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lay_notes(c.before);
    auto doomed = start({"--hold-write"});
    json session = approved_write(*doomed);
    auto held = doomed->wait_for([](const json& l) { return l.contains("held"); });
    ASSERT_TRUE(held) << "the write was not held";
    EXPECT_EQ((*held)["held"], notes);
    ::kill(doomed->pid(), SIGKILL);
    doomed->finish();
    EXPECT_EQ(workspace_file("notes.txt"), "new");

    auto next = start();
    json events = next->result("events", {{"session", session}});
    std::string call;
    for (const json& event : events)
      if (event["kind"] == "tool.interrupted") {
        call = event["call_id"];
        EXPECT_EQ(event["undoable"], true) << "the window offers its undo";
      }
    ASSERT_FALSE(call.empty()) << events.dump();
    EXPECT_EQ(count_kind(events, "tool.finished"), 0u);
    EXPECT_EQ(next->result("undo", {{"call_id", call}})["result"], c.done);
    expect_undone_for_good(*next, call, c.before);
  }
}

TEST_F(ApiProcesses, AnUndoTriedAgainBesideAKilledOneLeavesNothing) {
  // Started first, it keeps the data home shared: nothing is swept while it runs.
  auto survivor = start();
  EXPECT_TRUE(survivor->result("status").is_object());
  const std::string call = kill_while_undoing();

  // The killed undo holds the call until the survivor, left alone, drops its note.
  json reply;
  EXPECT_TRUE(eventually([&] {
    reply = survivor->request("undo", {{"call_id", call}});
    return reply.value("error", "") != being_undone(call);
  })) << "the killed undo's note was never dropped";
  const std::string notes = (std::filesystem::canonical(workspace()) / "notes.txt").string();
  EXPECT_EQ(reply.value("result", json()), (json{{"result", restored(notes)}}));
  EXPECT_EQ(workspace_file("notes.txt"), "old");
  EXPECT_EQ(workspace_names(), std::set<std::string>{"notes.txt"});
  EXPECT_EQ(survivor->result("verify")["ok"], true);
  EXPECT_EQ(survivor->finish(), 0);
}

// An undo killed once the file is back and before it is recorded: a process started beside it
// records nothing under it and refuses the call as being undone, forced or not, while the undo's
// process holds the data home; once that process is gone, it records the undo as it would have
// been recorded, and a second undo, there or in the next process to start, says it was already
// undone.
TEST_F(ApiProcesses, AnUndoKilledBeforeItsRecordIsRecordedByTheProcessLeftAlone) {
  for (const UndoCase& c : undo_cases()) {
    SCOPED_TRACE(c.name);
    HeldUndo held = hold_undo_before_its_record(c.before);
    std::unique_ptr<ApiProcess>& doomed = held.process;
    const json& session = held.session;
    const std::string& call = held.call;

    // Started while the undo is held (its first request makes it follow the others), it leaves
    // the undo to its own process.
    auto beside = start();
    EXPECT_EQ(count_kind(beside->result("events", {{"session", session}}), "undo.applied"), 0u);
    for (bool force : {false, true})
      EXPECT_EQ(beside->error("undo", {{"call_id", call}, {"force", force}}), being_undone(call))
          << force;
    ::kill(doomed->pid(), SIGKILL);
    doomed->finish();
    json events;
    EXPECT_TRUE(eventually([&] {
      events = beside->result("events", {{"session", session}});
      return count_kind(events, "undo.applied") > 0;
    })) << "the process left alone never recorded the undo";
    expect_undone_once(*beside, events, call, c.done);
    EXPECT_EQ(beside->finish(), 0);

    auto next = start();
    EXPECT_EQ(count_kind(next->result("events", {{"session", session}}), "undo.applied"), 1u);
    expect_undone_for_good(*next, call, c.before);
  }
}

// An undo killed once the file is back and before it is recorded, after which the person changes
// the file (or makes it again): the next process to start alone still records the undo, since
// its note says the file was put back, and leaves the person's file as it is.
TEST_F(ApiProcesses, AnUndoKilledBeforeItsRecordIsRecordedWhateverTheFileHoldsSince) {
  for (const UndoCase& c : undo_cases()) {
    SCOPED_TRACE(c.name);
    auto [doomed, session, call] = hold_undo_before_its_record(c.before);
    ::kill(doomed->pid(), SIGKILL);
    doomed->finish();
    std::ofstream(workspace() / "notes.txt", std::ios::trunc) << "mine";

    auto next = start();
    json events = next->result("events", {{"session", session}});
    expect_undone_once(*next, events, call, c.done);
    EXPECT_EQ(workspace_file("notes.txt"), "mine");
    EXPECT_EQ(workspace_names(), std::set<std::string>{"notes.txt"});
    EXPECT_EQ(next->result("verify")["ok"], true);
    EXPECT_EQ(next->finish(), 0);
  }
}

// Two processes undo one call at the same moment, for each of many calls: one puts the file back,
// the other is told that the call is being undone or was undone, never that the file changed
// under it.
TEST_F(ApiProcesses, TwoProcessesUndoingOneCallAtOnceTellTheSecondWhatTheFirstDoes) {
  constexpr int kCalls = 15;
  std::vector<std::string> names;
  json writes = json::array();
  for (int i = 0; i < kCalls; ++i) {
    names.push_back("twice" + std::to_string(i) + ".txt");
    std::ofstream(workspace() / names.back()) << "old";
    writes.push_back(
        {{"name", "write_file"}, {"input", {{"path", names.back()}, {"content", "new"}}}});
  }
  // In the order of `names`.
  const auto [session, calls] = write_in_one_answer(writes);
  ASSERT_EQ(calls.size(), names.size());

  auto one = start();
  auto other = start();
  EXPECT_TRUE(one->result("status").is_object());
  EXPECT_TRUE(other->result("status").is_object());
  const std::string base = std::filesystem::canonical(workspace()).string() + "/";
  std::map<std::string, int> tally;
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const json id = "undo" + std::to_string(i);
    const std::string line =
        json{{"id", id}, {"cmd", "undo"}, {"args", {{"call_id", calls[i]}}}}.dump();
    one->write_line(line);
    other->write_line(line);
    int put_back = 0;
    for (ApiProcess* api : {one.get(), other.get()}) {
      auto reply = api->wait_for([&](const json& l) { return l.value("id", json()) == id; });
      ASSERT_TRUE(reply) << "no answer";
      std::string what;
      if (reply->value("result", json()) == (json{{"result", restored(base + names[i])}})) {
        what = "restored";
        ++put_back;
      } else if (reply->value("error", "") == being_undone(calls[i])) {
        what = "being undone";
      } else if (reply->value("error", "") == "call " + calls[i] + " was already undone") {
        what = "already undone";
      } else {
        what = reply->dump();
      }
      ++tally[what];
    }
    EXPECT_EQ(put_back, 1);
    EXPECT_EQ(workspace_file(names[i]), "old");
  }
  std::string told;
  for (const auto& [what, n] : tally)
    told += "\n  " + what + ": " + std::to_string(n);
  EXPECT_EQ(tally["restored"], kCalls) << told;
  EXPECT_EQ(tally["being undone"] + tally["already undone"], kCalls) << told;
  json events = one->result("events", {{"session", session}});
  EXPECT_EQ(count_kind(events, "undo.applied"), static_cast<size_t>(kCalls));
  EXPECT_EQ(one->result("verify")["ok"], true);
  EXPECT_EQ(one->finish(), 0);
  EXPECT_EQ(other->finish(), 0);
  std::printf("%d calls undone by two processes at once:%s\n", kCalls, told.c_str());
}

// Undos killed at random moments of their work (on a busy machine an undo takes tens of
// milliseconds), over files and on files they made: once a process has started alone after each
// kill, every file is back exactly when the ledger records its undo (once at most), what is not
// back still holds what was written, nothing is left beside the files, and a second undo of a
// recorded one says it was already undone.
TEST_F(ApiProcesses, AnUndoKilledAtAnyMomentAgreesWithItsRecordOnceAProcessStartsAlone) {
  constexpr int kEach = 20;
  std::vector<std::string> names;
  for (int i = 0; i < kEach; ++i) {
    names.push_back("over" + std::to_string(i) + ".txt");
    std::ofstream(workspace() / names.back()) << "old";
    names.push_back("made" + std::to_string(i) + ".txt");
  }
  json writes = json::array();
  for (const std::string& name : names)
    writes.push_back({{"name", "write_file"}, {"input", {{"path", name}, {"content", "new"}}}});
  // In the order of `names`.
  const auto [session, calls] = write_in_one_answer(writes);
  ASSERT_EQ(calls.size(), names.size());
  for (const std::string& name : names)
    ASSERT_EQ(workspace_file(name), "new") << name;

  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> microseconds(0, 30'000);
  size_t answered = 0;
  for (const std::string& call : calls) {
    auto doomed = start();
    EXPECT_TRUE(doomed->result("status").is_object());
    doomed->write_line(json{{"id", "undo"}, {"cmd", "undo"}, {"args", {{"call_id", call}}}}.dump());
    std::this_thread::sleep_for(std::chrono::microseconds(microseconds(random)));
    ::kill(doomed->pid(), SIGKILL);
    doomed->finish();
    for (const json& l : doomed->lines())
      answered += l.value("id", json()) == "undo";
  }

  auto next = start();
  json events = next->result("events", {{"session", session}});
  std::map<std::string, size_t> records;
  for (const json& event : events)
    if (event["kind"] == "undo.applied")
      ++records[event["call_id"].get<std::string>()];
  std::map<std::string, int> outcomes;
  std::set<std::string> left;
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const bool made = names[i].starts_with("made");
    const bool there = std::filesystem::exists(workspace() / names[i]);
    const bool back = made ? !there : workspace_file(names[i]) == "old";
    const size_t recorded = records.count(calls[i]) ? records[calls[i]] : 0;
    EXPECT_LE(recorded, 1u);
    EXPECT_EQ(back, recorded == 1);
    if (!back) {
      EXPECT_EQ(workspace_file(names[i]), "new");
    }
    if (recorded == 1) {
      EXPECT_EQ(next->error("undo", {{"call_id", calls[i]}}),
                "call " + calls[i] + " was already undone");
    }
    if (there)
      left.insert(names[i]);
    ++outcomes[std::string(made ? "removal " : "restore ") +
               (back ? (recorded ? "done and recorded" : "done, not recorded")
                     : (recorded ? "recorded, not done" : "not done"))];
  }
  EXPECT_EQ(workspace_names(), left) << "nothing beside the files";
  EXPECT_EQ(next->result("verify")["ok"], true);
  EXPECT_EQ(next->finish(), 0);
  std::string tally;
  for (const auto& [what, n] : outcomes)
    tally += "\n  " + what + ": " + std::to_string(n);
  std::printf("%zu undos killed 0-30 ms in (%zu answered before the kill):%s\n", calls.size(),
              answered, tally.c_str());
}

TEST_F(ApiProcesses, ASkillFolderCutOffWhileSavedGoesOnlyWhenAProcessStartsAlone) {
  namespace fs = std::filesystem;
  const fs::path skills = home() / "skills";
  auto running = start();
  EXPECT_TRUE(running->result("status").is_object());
  // A build saving now, in the running process or one killed meanwhile; beside it, a skill, the
  // chapter cache, and a link of the same form that leads out of the data home.
  fs::create_directories(skills / ".building-x" / "chapters");
  std::ofstream(skills / ".building-x" / "chapters" / "01-one.md") << "# One\n";
  std::ofstream(skills / ".building-x" / "SKILL.md") << "---\n";
  fs::create_directories(skills / "y");
  std::ofstream(skills / "y" / "skill.json") << "{}";
  fs::create_directories(skills / ".cache");
  std::ofstream(skills / ".cache" / "notes.md") << "kept";
  fs::create_directories(m_tmp.path() / "elsewhere");
  std::ofstream(m_tmp.path() / "elsewhere" / "mine") << "the user's";
  fs::create_directory_symlink(m_tmp.path() / "elsewhere", skills / ".building-z");

  // While another process runs, the folder may be its build: it stays.
  auto second = start();
  EXPECT_TRUE(second->result("status").is_object());
  EXPECT_TRUE(fs::exists(skills / ".building-x" / "SKILL.md"));
  EXPECT_EQ(running->finish(), 0);
  EXPECT_EQ(second->finish(), 0);

  auto alone = start();
  EXPECT_TRUE(alone->result("status").is_object());
  EXPECT_FALSE(fs::exists(fs::symlink_status(skills / ".building-x")));
  EXPECT_TRUE(fs::exists(skills / "y" / "skill.json"));
  EXPECT_TRUE(fs::exists(skills / ".cache" / "notes.md"));
  EXPECT_TRUE(fs::is_symlink(skills / ".building-z"));
  EXPECT_TRUE(fs::exists(m_tmp.path() / "elsewhere" / "mine"));
  EXPECT_EQ(alone->result("verify")["ok"], true);
  EXPECT_EQ(alone->finish(), 0);
}

}  // namespace
}  // namespace brenvik::harness_test
