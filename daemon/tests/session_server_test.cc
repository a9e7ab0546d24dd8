#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core/agent/run.h"
#include "core/message.h"
#include "daemon/tests/server_fixture.h"
#include "store/append.h"
#include "store/tool_calls.h"

namespace brenvik::daemon::testing {
namespace {

using RunTest = ServerTest;

TEST_F(RunTest, APlainAnswerSendsLedgerThenPartialsThenTheRunNotice) {
  script(JsonValue::array({{{"text", "hello there friend"}}}));
  std::string session = new_session();
  ASSERT_TRUE(m_server->start_run(session, "hi"));
  auto notices = m_reader->until("run", session);
  ASSERT_FALSE(notices.back().is_null());
  EXPECT_EQ(notices.back(),
            (JsonValue{{"event", "run"}, {"outcome", "Done"}, {"session", session}}));
  EXPECT_FALSE(m_server->is_session_running(session));  // idle once the notice is read

  ASSERT_GE(notices.size(), 3u);
  EXPECT_EQ(notices.front()["event"], "ledger");
  EXPECT_EQ(notices.front()["kind"], "msg.user");
  std::string streamed;
  for (const JsonValue& partial : of_event(notices, "partial")) {
    EXPECT_EQ(partial["session"], session);
    streamed += partial["text"].get<std::string>();
  }
  EXPECT_EQ(streamed, "hello there friend");
  // Every ledger notice names its session, in seq order, with the form's keys.
  uint64_t last = 0;
  for (const JsonValue& ledger : of_event(notices, "ledger")) {
    EXPECT_EQ(ledger["session"], session);
    EXPECT_GT(ledger["seq"].get<uint64_t>(), last);
    last = ledger["seq"].get<uint64_t>();
    for (const char* key : {"ts", "kind", "actor", "hash", "text", "call_id", "undoable"})
      EXPECT_TRUE(ledger.contains(key)) << key;
  }
  EXPECT_EQ(ledger_count(notices, "msg.user"), 1u);
}

TEST_F(RunTest, StartRunRefusalsMarkNothing) {
  std::string busy = new_session();
  script(JsonValue::array({{{"text", "one two three four five six"}}}), 150);
  ASSERT_TRUE(m_server->start_run(busy, "go"));

  std::string stranger = new_session("ask", "x");
  std::string priced = new_session();
  struct Case {
    const char* what;
    std::string session;
    std::function<void(TestHost&)> host;
    std::string error;
    bool running_after;
  } cases[] = {
      {"a second run", busy, {}, "this session is busy", true},
      {"an unknown id", "s_nope", {}, "not found: session s_nope", false},
      {"an unknown provider", stranger, {}, "unknown provider `x`", false},
      {"a broken price table", priced,
       [](TestHost& h) { h.prices_error = "the price file is not valid: bad"; },
       "the price file is not valid: bad", false},
  };
  for (const Case& c : cases) {
    if (c.host)
      m_host->set(c.host);
    auto started = m_server->start_run(c.session, "again");
    ASSERT_FALSE(started) << c.what;
    EXPECT_EQ(started.error().message(), c.error) << c.what;
    EXPECT_EQ(m_server->is_session_running(c.session), c.running_after) << c.what;
  }
  auto notices = m_reader->until("run", busy);
  EXPECT_EQ(notices.back()["outcome"], "Done");
  EXPECT_EQ(of_event(notices, "run").size(), 1u);  // the refused starts sent nothing
}

TEST_F(RunTest, FailuresEndWithTheErrorAndAnIdleSession) {
  struct Case {
    const char* what;
    std::function<void(TestHost&)> host;
    std::string error;
  } cases[] = {
      {"the agent throws", [](TestHost& h) { h.throwing = true; },
       "the run failed on an internal error: boom"},
      {"the frame throws", [](TestHost& h) { h.frame_throws = true; },
       "the run failed on an internal error: no home"},
  };
  for (const Case& c : cases) {
    m_host->set([](TestHost& h) {
      h.throwing = false;
      h.frame_throws = false;
    });
    m_host->set(c.host);
    std::string session = new_session();
    ASSERT_TRUE(m_server->start_run(session, "go")) << c.what;
    auto notices = m_reader->until("run", session);
    EXPECT_EQ(notices.back(),
              (JsonValue{{"event", "run"}, {"error", c.error}, {"session", session}}))
        << c.what;
    EXPECT_FALSE(m_server->is_session_running(session)) << c.what;
  }
}

TEST_F(RunTest, RunsOfDifferentSessionsGoSideBySide) {
  script(JsonValue::array({{{"text", "a b c"}}}), 50);
  std::vector<std::string> sessions = {new_session(), new_session(), new_session()};
  for (const std::string& s : sessions)
    ASSERT_TRUE(m_server->start_run(s, "go"));
  std::set<std::string> ended;
  while (ended.size() < sessions.size()) {
    JsonValue notice = m_reader->next();
    ASSERT_FALSE(notice.is_null());
    if (notice["event"] == "run") {
      EXPECT_EQ(notice["outcome"], "Done");
      ended.insert(notice["session"].get<std::string>());
    }
  }
}

// The stand-in MCP server of the client's tests; `marker`, an ignored argument, finds its process.
McpServerConfig stand_in(const std::string& scenario, const std::string& marker) {
  McpServerConfig config;
  config.command = "/usr/bin/python3";
  config.args = {BRENVIK_SOURCE_DIR "/core/mcp/tests/stand_in_server.py", scenario, marker};
  return config;
}

// A file of /proc, empty when its process went meanwhile: streaming the buffer turns the
// read error of a vanished process into a failed stream where an iterator would throw.
std::string proc_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// How many processes whose command line holds `marker` run (zombies do not count).
size_t processes_with(const std::string& marker) {
  size_t found = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto& entry = *it;
    if (entry.path().filename().string().find_first_not_of("0123456789") != std::string::npos)
      continue;
    std::string words = proc_text(entry.path() / "cmdline");
    std::string stat = proc_text(entry.path() / "stat");
    size_t end = stat.rfind(')');
    bool zombie = end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'Z';
    found += !zombie && words.find(marker) != std::string::npos;
  }
  return found;
}

TEST_F(RunTest, ServersAreKeptForABoundedNumberOfSessions) {
  const std::string marker = "kept-" + new_id("m");
  m_host->set([&](TestHost& h) { h.servers = {{"s", stand_in("plain", marker)}}; });
  script(JsonValue::array({{{"text", "ok"}}}));
  for (size_t i = 0; i <= kKeptMcpSessions; ++i) {
    std::string session = new_session();
    ASSERT_TRUE(m_server->start_run(session, "go"));
    EXPECT_EQ(m_reader->until("run", session).back()["outcome"], "Done");
  }
  // The first session's server made way for the last one's.
  EXPECT_EQ(m_server->kept_mcp_sessions(), kKeptMcpSessions);
  EXPECT_EQ(processes_with(marker), kKeptMcpSessions);
  m_server.reset();
  EXPECT_EQ(processes_with(marker), 0u);
}

// The stand-in takes 5 s to answer initialize: closing the server does not wait for it (waiting
// would take nearly all of it, so half leaves room for a busy machine either way).
TEST_F(RunTest, DestroyingTheServerStopsAServerStillStarting) {
  const std::string marker = "starting-" + new_id("m");
  m_host->set([&](TestHost& h) { h.servers = {{"s", stand_in("slow", marker)}}; });
  script(JsonValue::array({{{"text", "ok"}}}));
  std::string session = new_session();
  ASSERT_TRUE(m_server->start_run(session, "go"));
  auto notices = m_reader->until("ledger", session);
  ASSERT_EQ(notices.back()["kind"], "msg.user");
  for (int i = 0; i < 2000 && processes_with(marker) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto start = std::chrono::steady_clock::now();
  m_server.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  EXPECT_EQ(processes_with(marker), 0u);
  EXPECT_FALSE(m_reader->until("run", session).back().is_null());
}

TEST_F(RunTest, DestroyingTheServerPausesAWaitingRun) {
  script(JsonValue::array({write_step("a.txt", "x"), {{"text", "ok"}}}));
  std::string session = new_session();
  ASSERT_TRUE(m_server->start_run(session, "write"));
  auto notices = m_reader->until("approval");
  ASSERT_FALSE(notices.back().is_null());
  m_server.reset();  // raises the stop and joins the run
  auto rest = m_reader->until("run", session);
  EXPECT_EQ(rest.back()["outcome"], "Waiting");
  EXPECT_EQ(pending_approvals(*m_store).value().size(), 1u);
}

// A second server on the same data home stands for a second process.
TEST_F(RunTest, ARunOfAnotherServerOnTheDataHomeIsLeftAlone) {
  script(JsonValue::array({write_step("a.txt", "x"), {{"text", "ok"}}}));
  std::string session = new_session();
  ASSERT_TRUE(m_server->start_run(session, "write"));
  JsonValue asked = m_reader->until("approval").back();
  ASSERT_FALSE(asked.is_null());

  // Its own connection, as another process has: what this one records is foreign there.
  auto there_store = open_store(m_db, brenvik::testing::key_from_byte('1'));
  ASSERT_TRUE(there_store) << there_store.error().message();
  auto made = SessionServer::create(*there_store, m_home, m_host);
  ASSERT_TRUE(made) << made.error().message();
  std::unique_ptr<SessionServer> other = std::move(*made);
  NoticeReader other_notices(other->subscribe());
  auto busy = other->start_run(session, std::nullopt);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "this session is busy");
  EXPECT_EQ(other->resume_waiting_sessions(), 1u);  // tried, and left alone
  EXPECT_TRUE(other->is_session_running(session));  // busy there too, though not its run
  // A decision entered there reaches the run here, which ends it once.
  ASSERT_TRUE(other->decide(signed_by_us(asked["approval"]["request_hash"])));
  EXPECT_EQ(m_reader->until("run", session).back()["outcome"], "Done");
  EXPECT_EQ(events_of_kind(*m_store, "run.ended").value().size(), 1u);
  EXPECT_FALSE(other->is_session_running(session));
  // There the end is told as it was recorded, never as a pause.
  EXPECT_EQ(other_notices.until("run", session).back()["outcome"], "Done");

  // Once it ended here, the other server may run it.
  script(JsonValue::array({{{"text", "again"}}}));
  ASSERT_TRUE(other->start_run(session, "more"));
  EXPECT_EQ(other_notices.until("run", session).back()["outcome"], "Done");
  EXPECT_EQ(events_of_kind(*m_store, "tool.interrupted").value().size(), 0u);
}

TEST_F(RunTest, ACallLeftExecutingIsInterruptedWhenItsSessionRunsAgain) {
  // What a process killed during a command leaves: the answer's call, started and never ended.
  std::string session = new_session("autonomous");
  ASSERT_TRUE(append_blob_event(*m_store, session, "msg.user", "human", "content", "go",
                                JsonValue::object()));
  ASSERT_TRUE(append_event(*m_store, session, "run.started", "system", {{"run", "run_1"}}));
  std::vector<Part> answer = {
      ToolUsePart{"call_1", "run_command", JsonValue{{"program", "sleep"}, {"args", {"60"}}}}};
  ASSERT_TRUE(append_blob_event(*m_store, session, "model.response", "agent", "content",
                                serialize_parts(answer), JsonValue::object()));
  ASSERT_TRUE(propose_tool_call(*m_store, session, "call_1", "run_command", "{}", "exec"));
  ASSERT_TRUE(transition_tool_call(*m_store, "call_1", {"proposed"}, kCallApproved,
                                   "policy.decided", "system", JsonValue::object()));
  ASSERT_TRUE(transition_tool_call(*m_store, "call_1", {"approved"}, kCallExecuting, "tool.started",
                                   "agent", JsonValue::object()));

  // The next message is answered by the model, told that the call was interrupted.
  script(JsonValue::array({{{"text", "answered"}}}));
  ASSERT_TRUE(m_server->start_run(session, "still there?"));
  auto notices = m_reader->until("run", session);
  EXPECT_EQ(notices.back()["outcome"], "Done") << notices.back();
  EXPECT_EQ(get_tool_call(*m_store, "call_1")->state, kCallInterrupted);
  auto responses = events_of_kind(*m_store, "model.response").value();
  EXPECT_EQ(responses.size(), 2u);
}

}  // namespace
}  // namespace brenvik::daemon::testing

namespace brenvik::daemon::testing {
namespace {

// A message that start_run accepts is in the record by the time it returns, whatever the run has
// to do first, and stays there however the run then ends.
class MessageRecordTest : public ServerTest {
 protected:
  // The texts of the session's messages, in order.
  std::vector<std::string> said(const std::string& session) {
    std::vector<std::string> texts;
    std::vector<StoredEvent> events = events_since(*m_store, session, 0).value();
    for (const StoredEvent& event : events)
      if (event.kind == "msg.user")
        texts.push_back(blob_text(*m_store, event.data["content"].get<std::string>()).value());
    return texts;
  }
  std::vector<std::string> kinds_after(const std::string& session, uint64_t seq) {
    std::vector<std::string> kinds;
    std::vector<StoredEvent> events = events_since(*m_store, session, seq).value();
    for (const StoredEvent& event : events)
      kinds.push_back(event.kind);
    return kinds;
  }
  // A session whose run asked for this call and paused; the person then approved it while no
  // run waited, so the call is to be carried out before the next message is answered.
  std::string approved_and_left(const JsonValue& call) {
    std::string session = new_session();
    script(JsonValue::array({{{"tools", JsonValue::array({call})}}, {{"text", "unreached"}}}));
    EXPECT_TRUE(m_server->start_run(session, "do it"));
    JsonValue asked = m_reader->until("approval").back();
    EXPECT_FALSE(asked.is_null());
    start_server();  // the run pauses with the call pending
    decide_approval(*m_store, signed_by_us(asked["approval"]["request_hash"])).value();
    return session;
  }
  // Makes every change of a tool call to this state fail, as a full disk would.
  void refuse_calls_becoming(const std::string& state) {
    auto made = m_store->read([&](sql::Connection& c) -> Result<void> {
      TRY(c.exec("CREATE TRIGGER refuse_" + state + " BEFORE UPDATE OF state ON tool_calls" +
                 " WHEN NEW.state = '" + state +
                 "' BEGIN SELECT RAISE(ABORT, 'the disk is full');" + " END"));
      return {};
    });
    ASSERT_TRUE(made) << made.error().message();
  }
};

TEST_F(MessageRecordTest, AMessageIsRecordedBeforeTheApprovedCallsItWaitsFor) {
  std::string session = approved_and_left(
      {{"name", "run_command"}, {"input", {{"program", "sleep"}, {"args", {"2"}}}}});
  const uint64_t before = head().seq;
  script(JsonValue::array({{{"text", "answered"}}}));
  ASSERT_TRUE(m_server->start_run(session, "hello"));
  // Recorded before start_run returned: the command takes two seconds yet.
  EXPECT_EQ(said(session), (std::vector<std::string>{"do it", "hello"}));
  // The run that asked stopped with its process: it ends as cut off, before the message. (The
  // run may have started the command by now.)
  std::vector<std::string> recorded = kinds_after(session, before);
  recorded.resize(std::min<size_t>(recorded.size(), 3));
  EXPECT_EQ(recorded, (std::vector<std::string>{"run.ended", "msg.user", "run.started"}));

  auto notices = m_reader->until("run", session);
  EXPECT_EQ(notices.back()["outcome"], "Done") << notices.back();
  EXPECT_EQ(kinds_after(session, before),
            (std::vector<std::string>{"run.ended", "msg.user", "run.started", "tool.started",
                                      "tool.finished", "model.response", "run.ended"}));
  EXPECT_EQ(ledger_count(notices, "msg.user"), 1u);
  // The model saw the command's result right after its call, then the message.
  std::vector<Message> shown = agent::load_conversation(*m_store, session).value();
  ASSERT_EQ(shown.size(), 5u);
  EXPECT_EQ(shown[1].role, Role::Assistant);
  ASSERT_EQ(shown[2].parts.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ToolResultPart>(shown[2].parts[0]));
  EXPECT_EQ(shown[3], (Message{Role::User, {TextPart{"hello"}}}));
  EXPECT_EQ(shown[4].role, Role::Assistant);
}

TEST_F(MessageRecordTest, AMessageIsRecordedWithoutReadingTheHistoryBeforeTheLastAnswer) {
  // An older answer whose stored parts cannot be read: the message's record looks at the last
  // answer only, so the message is kept, and the run, which reads the whole conversation, fails.
  std::string session = new_session();
  const uint64_t broken = append_blob_event(*m_store, session, "model.response", "agent", "content",
                                            R"([{"type":"text"}])", JsonValue::object())
                              .value()
                              .seq;
  ASSERT_TRUE(append_blob_event(*m_store, session, "msg.user", "human", "content", "again",
                                JsonValue::object()));
  ASSERT_TRUE(append_blob_event(*m_store, session, "model.response", "agent", "content",
                                serialize_parts({TextPart{"fine"}}), JsonValue::object()));
  const uint64_t before = head().seq;
  script(JsonValue::array({{{"text", "unreached"}}}));
  auto started = m_server->start_run(session, "hello");
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(said(session), (std::vector<std::string>{"again", "hello"}));
  auto notices = m_reader->until("run", session);
  EXPECT_EQ(notices.back()["error"], "the answer of event " + std::to_string(broken) +
                                         " cannot be read: missing field `text` at line 1 "
                                         "column 16")
      << notices.back();
  EXPECT_EQ(kinds_after(session, before),
            (std::vector<std::string>{"msg.user", "run.started", "run.ended"}));
  EXPECT_EQ(ledger_count(notices, "msg.user"), 1u);
  EXPECT_EQ(ledger_count(notices, "run.ended"), 1u);
}

TEST_F(MessageRecordTest, ARunThatFailsOnceItsMessageIsRecordedKeepsIt) {
  struct Case {
    const char* what;
    std::function<std::string()> session;
    std::string refused_state;  // the change of a call that fails
  };
  const Case cases[] = {
      // Nobody runs a call left executing; marking it interrupted sets the run up.
      {"the run cannot be set up",
       [&] {
         std::string session = new_session("autonomous");
         std::vector<Part> answer = {ToolUsePart{"call_1", "list_files", JsonValue::object()}};
         append_blob_event(*m_store, session, "model.response", "agent", "content",
                           serialize_parts(answer), JsonValue::object())
             .value();
         propose_tool_call(*m_store, session, "call_1", "list_files", "{}", "read").value();
         transition_tool_call(*m_store, "call_1", {"proposed"}, kCallApproved, "policy.decided",
                              "system", JsonValue::object())
             .value();
         transition_tool_call(*m_store, "call_1", {"approved"}, kCallExecuting, "tool.started",
                              "agent", JsonValue::object())
             .value();
         return session;
       },
       std::string(kCallInterrupted)},
      // The approved call that the run carries out first cannot start.
      {"the approved call cannot start",
       [&] {
         return approved_and_left(
             {{"name", "write_file"}, {"input", {{"path", "a.txt"}, {"content", "x"}}}});
       },
       std::string(kCallExecuting)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string session = c.session();
    refuse_calls_becoming(c.refused_state);
    const uint64_t before = head().seq;
    ASSERT_TRUE(m_server->start_run(session, "hello"));
    auto notices = m_reader->until("run", session);
    ASSERT_TRUE(notices.back().contains("error")) << notices.back();
    const std::string error = notices.back()["error"];
    EXPECT_NE(error.find("the disk is full"), std::string::npos) << error;
    std::vector<std::string> texts = said(session);
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), "hello");
    std::vector<StoredEvent> added = events_since(*m_store, session, before).value();
    // The run that asked, which stopped with its process, ends as cut off with the message.
    size_t cut_off = 0;
    if (!added.empty() && added[0].data.value("outcome", "") == "interrupted") {
      added.erase(added.begin());
      cut_off = 1;
    }
    ASSERT_EQ(added.size(), 3u);
    EXPECT_EQ(added[0].kind, "msg.user");
    EXPECT_EQ(added[1].kind, "run.started");
    EXPECT_EQ(added[2].kind, "run.ended");
    EXPECT_EQ(added[2].data["outcome"], "failed");
    EXPECT_EQ(ledger_count(notices, "msg.user"), 1u);
    EXPECT_EQ(ledger_count(notices, "run.ended"), 1u + cut_off);
    EXPECT_FALSE(m_server->is_session_running(session));
    auto dropped = m_store->read([&](sql::Connection& conn) -> Result<void> {
      TRY(conn.exec("DROP TRIGGER refuse_" + c.refused_state));
      return {};
    });
    ASSERT_TRUE(dropped) << dropped.error().message();
  }
}

}  // namespace
}  // namespace brenvik::daemon::testing
