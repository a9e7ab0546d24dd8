// A second server with a store handle of its own on the same data home stands for a second
// process: each announces what the other's runs record, each event once, and its own events only
// through its own runs.

#include <sqlite3.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/id.h"
#include "core/message.h"
#include "core/plans/plans.h"
#include "core/tools/preview.h"
#include "core/tools/undo.h"
#include "daemon/foreign_events.h"
#include "daemon/home_lock.h"
#include "daemon/tests/server_fixture.h"
#include "ledger/risk.h"
#include "store/append.h"
#include "store/approvals.h"
#include "store/ledger_reads.h"
#include "store/open.h"
#include "store/tests/test_store.h"
#include "store/tool_calls.h"

namespace brenvik::daemon::testing {
namespace {

class ForeignTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    auto store = open_store(m_db, brenvik::testing::key_from_byte('1'));
    ASSERT_TRUE(store) << store.error().message();
    m_there_store.emplace(std::move(*store));
    auto server = SessionServer::create(*m_there_store, m_home, m_host);
    ASSERT_TRUE(server) << server.error().message();
    m_there = std::move(*server);
  }
  void TearDown() override {
    m_there.reset();
    ServerTest::TearDown();
  }

  // The session's events, by seq, with their kinds.
  std::map<uint64_t, std::string> session_events(const std::string& session) {
    std::map<uint64_t, std::string> out;
    std::vector<StoredEvent> events = events_since(*m_store, session, 0).value();
    for (const StoredEvent& event : events)
      out[event.seq] = event.kind;
    return out;
  }

  // The notices read so far and whatever follows within a while (late doubles would show there).
  static std::vector<JsonValue> with_rest(std::vector<JsonValue> notices, NoticeReader& reader) {
    for (JsonValue more = reader.next(1s); !more.is_null(); more = reader.next(1s))
      notices.push_back(more);
    return notices;
  }

  // How many "ledger" notices each seq of these sessions got.
  static std::map<uint64_t, int> ledger_seqs(const std::vector<JsonValue>& notices,
                                             const std::set<std::string>& sessions) {
    std::map<uint64_t, int> seqs;
    for (const JsonValue& notice : of_event(notices, "ledger"))
      if (sessions.contains(notice["session"].get<std::string>()))
        ++seqs[notice["seq"].get<uint64_t>()];
    return seqs;
  }

  std::optional<Store> m_there_store;
  std::unique_ptr<SessionServer> m_there;
};

TEST_F(ForeignTest, AnApprovalAskedThereIsAnnouncedHereAndDecidedHere) {
  NoticeReader there(m_there->subscribe());
  script(JsonValue::array({write_step("a.txt", "from there"), {{"text", "written"}}}));
  std::string session = new_session();  // recorded here
  ASSERT_TRUE(m_there->start_run(session, "write"));

  std::vector<JsonValue> there_asked = there.until("approval");
  std::vector<JsonValue> here_asked = m_reader->until("approval");
  ASSERT_FALSE(there_asked.back().is_null());
  ASSERT_FALSE(here_asked.back().is_null()) << "the approval asked there was never announced here";
  EXPECT_EQ(here_asked.back(), there_asked.back());
  // The run's notices here are those it sent there, in the same order and form.
  std::vector<JsonValue> run_there;
  for (const JsonValue& notice : of_event(there_asked, "ledger"))
    if (notice["kind"] != "session.started")
      run_there.push_back(notice);
  EXPECT_EQ(of_event(here_asked, "ledger"), run_there);
  EXPECT_TRUE(m_server->is_session_running(session));

  // Decided here, where no run waits: the run there goes on, writes and ends.
  ASSERT_TRUE(m_server->decide(signed_by_us(here_asked.back()["approval"]["request_hash"])));
  std::vector<JsonValue> there_end = there.until("run", session);
  std::vector<JsonValue> here_end = m_reader->until("run", session);
  ASSERT_FALSE(there_end.back().is_null());
  ASSERT_FALSE(here_end.back().is_null()) << "the run's end there was never announced here";
  EXPECT_EQ(there_end.back(),
            (JsonValue{{"event", "run"}, {"outcome", "Done"}, {"session", session}}));
  EXPECT_EQ(here_end.back(), there_end.back());
  std::ifstream written(m_workspace / "a.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "from there");

  // Every event once on each side; here neither the session's creation nor the decision, both
  // recorded here by a method, and there every one of them.
  std::map<uint64_t, std::string> events = session_events(session);
  std::map<uint64_t, int> here_expected, there_expected;
  for (const auto& [seq, kind] : events) {
    there_expected[seq] = 1;
    if (kind != "session.started" && kind != "approval.decided")
      here_expected[seq] = 1;
  }
  here_asked.insert(here_asked.end(), here_end.begin(), here_end.end());
  there_asked.insert(there_asked.end(), there_end.begin(), there_end.end());
  EXPECT_EQ(ledger_seqs(with_rest(here_asked, *m_reader), {session}), here_expected);
  EXPECT_EQ(ledger_seqs(with_rest(there_asked, there), {session}), there_expected);
}

// The run here waits, the decision is recorded there: the run here carries the call out or
// refuses it and ends, and neither side tells of that run anything but its one end, "Done", also
// when the look here finds the session let go after the run has ended.
TEST_F(ForeignTest, ADecisionRecordedThereLeavesTheRunHereWithItsOneEnd) {
  NoticeReader there(m_there->subscribe());
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string file = "r" + std::to_string(round) + ".txt";
    script(JsonValue::array({write_step(file, "x"), {{"text", "written"}}}));
    std::string session = new_session();
    ASSERT_TRUE(m_server->start_run(session, "write"));
    std::vector<JsonValue> here = m_reader->until("approval");
    ASSERT_FALSE(here.back().is_null());
    // A refusal ends the run here soon after, within a look or two of the decision.
    const bool approve = round % 2 == 0;
    ASSERT_TRUE(
        m_there->decide(signed_by_us(here.back()["approval"]["request_hash"].get<std::string>(),
                                     approve ? Decision::Approve : Decision::Deny)));
    const JsonValue done = {{"event", "run"}, {"outcome", "Done"}, {"session", session}};
    for (NoticeReader* side : {&*m_reader, &there}) {
      std::vector<JsonValue> notices = side->until("run", session);
      ASSERT_EQ(notices.back(), done);
      notices = with_rest(std::move(notices), *side);
      std::vector<JsonValue> ends;
      for (const JsonValue& notice : of_event(notices, "run"))
        if (notice["session"] == session)
          ends.push_back(notice);
      EXPECT_EQ(ends, std::vector<JsonValue>{done}) << (side == &there ? "there" : "here");
    }
    EXPECT_EQ(std::filesystem::exists(m_workspace / file), approve);
  }
}

// The same, with the looks made at the moments that matter: one reads the decision recorded
// there while the run here waits, the next comes once that run has ended (or, for the second
// session, has paused without an end).
TEST_F(ForeignTest, ASessionLetGoAfterItsRunEndedHereIsNotToldAsWaiting) {
  Store here = open_store(m_db, brenvik::testing::key_from_byte('1')).value();
  auto claims = HomeLock::acquire(m_home);
  ASSERT_TRUE(claims) << claims.error().message();
  std::set<std::string> running;
  std::vector<JsonValue> sent;
  ForeignEvents foreign(
      here, **claims, [&](const std::string& session) { return running.contains(session); },
      [&](const JsonValue& notice) { sent.push_back(notice); });
  foreign.start();
  auto made_here = [&] {
    return start_session(here, "t", m_workspace.string(), "ask", "mock", "mock").value().id;
  };
  const std::string ended = made_here(), paused = made_here();
  for (const std::string& session : {ended, paused}) {
    running.insert(session);
    ASSERT_TRUE(append_event(here, session, "run.started", "system", {{"run", "run_" + session}}));
    ASSERT_TRUE(append_event(*m_there_store, session, "approval.decided", "human",
                             {{"decision", "approve"}, {"request_hash", std::string(64, 'a')}}));
  }
  foreign.look();
  EXPECT_EQ(of_event(sent, "ledger").size(), 2u);

  ASSERT_TRUE(append_event(here, ended, "run.ended", "system",
                           {{"outcome", "done"}, {"run", "run_" + ended}}));
  running.clear();
  sent.clear();
  foreign.look();
  EXPECT_EQ(
      sent,
      (std::vector<JsonValue>{{{"event", "run"}, {"outcome", "Waiting"}, {"session", paused}}}));
}

TEST_F(ForeignTest, ARunThereThatPausesIsAnnouncedHereAsWaiting) {
  script(JsonValue::array({write_step("a.txt", "x"), {{"text", "ok"}}}));
  std::string session = new_session();
  ASSERT_TRUE(m_there->start_run(session, "write"));
  ASSERT_FALSE(m_reader->until("approval").back().is_null());
  EXPECT_TRUE(m_server->is_session_running(session));

  m_there.reset();  // that process stops: its run pauses, recording no end
  std::vector<JsonValue> paused = m_reader->until("run", session);
  EXPECT_EQ(paused.back(),
            (JsonValue{{"event", "run"}, {"outcome", "Waiting"}, {"session", session}}));
  EXPECT_FALSE(m_server->is_session_running(session));
  EXPECT_EQ(pending_approvals(*m_store).value().size(), 1u);
}

TEST_F(ForeignTest, ARunThatWaitsThereBeforeAnythingListensHereIsAnnouncedWhenItPauses) {
  m_reader.reset();  // nothing listens here
  script(JsonValue::array({write_step("a.txt", "x"), {{"text", "ok"}}}));
  std::string session = new_session();
  NoticeReader there(m_there->subscribe());
  ASSERT_TRUE(m_there->start_run(session, "write"));
  ASSERT_FALSE(there.until("approval").back().is_null());

  m_reader.emplace(m_server->subscribe());
  m_there.reset();
  std::vector<JsonValue> paused = m_reader->until("run", session);
  EXPECT_EQ(paused.back(),
            (JsonValue{{"event", "run"}, {"outcome", "Waiting"}, {"session", session}}));
  // What was recorded before anything listened here is not told.
  EXPECT_EQ(of_event(paused, "ledger"), std::vector<JsonValue>{});
  EXPECT_EQ(of_event(paused, "approval"), std::vector<JsonValue>{});
}

TEST_F(ForeignTest, OnlyWhatIsRecordedWhileSomethingListensIsAnnounced) {
  script(JsonValue::array({{{"text", "hello"}}}));
  std::string before = new_session();
  m_reader.reset();
  ASSERT_TRUE(m_there->start_run(before, "unheard"));
  while (m_there->is_session_running(before))
    std::this_thread::sleep_for(10ms);
  // Longer than a look, so that the watch here has noticed that nobody listens.
  std::this_thread::sleep_for(3 * kForeignLook);

  m_reader.emplace(m_server->subscribe());
  std::string after = new_session();
  ASSERT_TRUE(m_there->start_run(after, "heard"));
  std::vector<JsonValue> heard = m_reader->until("run", after);
  ASSERT_FALSE(heard.back().is_null());
  heard = with_rest(heard, *m_reader);
  for (const JsonValue& notice : heard)
    EXPECT_EQ(notice["session"], after) << notice;
  EXPECT_EQ(ledger_count(heard, "msg.user"), 1u);
}

// What a process killed just after the person's decision leaves, read here in one look: a run
// begun before anything listened here, then its call asked for and approved, and no claim. The
// call is carried out here, once; the pause there may be told first.
TEST_F(ForeignTest, ACallApprovedThereJustBeforeThatProcessDiedIsCarriedOutHere) {
  script(JsonValue::array({{{"text", "written"}}}));
  std::string session = new_session();
  Store& there = *m_there_store;
  const std::string call = new_id("call");
  const JsonValue input = {{"content", "x"}, {"path", "a.txt"}};
  m_reader.reset();
  ASSERT_TRUE(append_blob_event(there, session, "msg.user", "human", "content", "write",
                                JsonValue::object()));
  ASSERT_TRUE(append_event(there, session, "run.started", "system", {{"run", "run_1"}}));
  ASSERT_TRUE(append_blob_event(there, session, "model.response", "agent", "content",
                                serialize_parts({ToolUsePart{call, "write_file", input}}),
                                JsonValue::object()));
  std::this_thread::sleep_for(3 * kForeignLook);  // unheard: nothing listened here

  m_reader.emplace(m_server->subscribe());
  tools::ToolContext context{session, m_workspace, m_home, there,
                             std::make_shared<std::atomic<bool>>(false)};
  tools::CallPreview preview = tools::describe_tool_call(context, "write_file", input).value();
  JsonValue display = preview.display;
  display["tool"] = "write_file";
  display["risk"] = risk_name(preview.risk);
  ASSERT_TRUE(propose_tool_call(there, session, call, "write_file", input.dump(),
                                std::string(risk_name(preview.risk))));
  Approval asked = request_approval(there, call, kApprovalTimeToLiveMs, display).value();
  ASSERT_TRUE(decide_approval(
      there, sign_decision(there.signing_key(), asked.request_hash, Decision::Approve)));

  JsonValue end;
  for (int told = 0; told < 3 && end.is_null(); ++told) {
    JsonValue notice = m_reader->until("run", session).back();
    ASSERT_FALSE(notice.is_null()) << "the approved call was never taken up here";
    if (notice["outcome"] == "Done")
      end = notice;
    else
      EXPECT_EQ(notice["outcome"], "Waiting");
  }
  ASSERT_FALSE(end.is_null());
  std::ifstream written(m_workspace / "a.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "x");
  EXPECT_EQ(get_tool_call(*m_store, call).value().state, "finished");
  EXPECT_EQ(events_of_kind(*m_store, "tool.finished").value().size(), 1u);
}

// Runs here and there at once, with answers that call a tool: each side announces every event of
// every session once (its own runs' through their hooks, the other's through the watch), except
// the sessions' creations recorded by its own store, and every run's end once.
TEST_F(ForeignTest, RunsOnBothSidesAtOnceAreEachAnnouncedOnceOnEachSide) {
  NoticeReader there(m_there->subscribe());
  script(JsonValue::array(
             {JsonValue{{"tools", JsonValue::array({JsonValue{{"name", "list_files"},
                                                              {"input", {{"path", "."}}}}})}},
              {{"text", "listed"}}}),
         2);
  constexpr int kEach = 4;
  std::vector<std::string> here_runs, there_runs;
  for (int i = 0; i < kEach; ++i) {
    here_runs.push_back(new_session("autonomous"));
    there_runs.push_back(
        start_session(*m_there_store, "t", m_workspace.string(), "autonomous", "mock", "mock")
            .value()
            .id);
  }
  for (int i = 0; i < kEach; ++i) {
    ASSERT_TRUE(m_server->start_run(here_runs[i], "go"));
    ASSERT_TRUE(m_there->start_run(there_runs[i], "go"));
  }
  std::set<std::string> all(here_runs.begin(), here_runs.end());
  all.insert(there_runs.begin(), there_runs.end());

  struct Side {
    NoticeReader& reader;
    const std::vector<std::string>& created_by_own_store;
  };
  for (Side side : {Side{*m_reader, here_runs}, Side{there, there_runs}}) {
    std::vector<JsonValue> notices;
    std::map<std::string, int> ends;
    while (ends.size() < all.size()) {
      JsonValue notice = side.reader.next();
      ASSERT_FALSE(notice.is_null()) << "runs still unannounced: " << all.size() - ends.size();
      notices.push_back(notice);
      if (notice["event"] == "run") {
        EXPECT_EQ(notice["outcome"], "Done") << notice;
        ++ends[notice["session"].get<std::string>()];
      }
    }
    notices = with_rest(std::move(notices), side.reader);
    for (const JsonValue& notice : of_event(notices, "run"))
      EXPECT_EQ(ends[notice["session"].get<std::string>()], 1) << notice;
    std::map<uint64_t, int> expected;
    for (const std::string& session : all)
      for (const auto& [seq, kind] : session_events(session))
        if (kind != "session.started" ||
            std::find(side.created_by_own_store.begin(), side.created_by_own_store.end(),
                      session) == side.created_by_own_store.end())
          expected[seq] = 1;
    EXPECT_EQ(ledger_seqs(notices, all), expected);
  }
}

// Alone on its data home a server does not look at the ledger; a second process is heard as
// soon as it opens the data home, well within the two seconds a second window is promised.
// The other process records an event of a session it runs, lets the session go and is gone
// before the next look here: that look reads the event and lets the session go at once, where the
// next look of a process left alone may come only after a long sleep. While a third process is on
// the data home, an event read by a look still keeps its session followed until the next look.
TEST(ForeignLook, ALookThatFindsTheOtherProcessGoneLetsItsSessionsGo) {
  for (bool third_stays : {false, true}) {
    SCOPED_TRACE(third_stays ? "a third process stays" : "alone");
    TempDir dir;
    Store here = open_store(dir.file("brenvik.db"), brenvik::testing::key_from_byte('1')).value();
    Store there = open_store(dir.file("brenvik.db"), brenvik::testing::key_from_byte('1')).value();
    std::unique_ptr<HomeLock> mine = HomeLock::acquire(dir.path()).value();
    mine->share();
    std::unique_ptr<HomeLock> theirs = HomeLock::acquire(dir.path()).value();
    std::unique_ptr<HomeLock> third = HomeLock::acquire(dir.path()).value();
    std::vector<JsonValue> told;
    ForeignEvents foreign(
        here, *mine, [](const std::string&) { return false; },
        [&](const JsonValue& notice) { told.push_back(notice); });
    foreign.start();
    ASSERT_TRUE(foreign.watching());

    const std::string session = "s_00000000000000aa";
    auto claimed = theirs->claim_session(session);
    ASSERT_TRUE(claimed && *claimed);
    ASSERT_TRUE(append_event(there, session, "run.started", "system", {{"run", "run_1"}}));
    EXPECT_EQ(foreign.look(), std::vector<std::string>{});  // followed: it runs there
    ASSERT_TRUE(append_event(there, session, "plan.set", "agent", JsonValue::object()));
    theirs->release_session(session);
    theirs.reset();
    if (!third_stays)
      third.reset();

    std::vector<std::string> let_go = foreign.look();
    if (third_stays) {
      EXPECT_EQ(let_go, std::vector<std::string>{});
      let_go = foreign.look();
    }
    EXPECT_EQ(let_go, std::vector<std::string>{session});
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.back(),
              (JsonValue{{"event", "run"}, {"outcome", "Waiting"}, {"session", session}}));
    EXPECT_EQ(foreign.look(), std::vector<std::string>{});  // told once
  }
}

// Every end another process records reaches the listeners here as a "run" notice: a start there
// that ended a run as cut off, or a message there that ended a run paused on an expired request.
TEST_F(ForeignTest, EveryEndRecordedThereIsToldHere) {
  std::unique_ptr<HomeLock> claims = HomeLock::acquire(m_home).value();
  const std::string cut = new_session(), expired = new_session();
  for (const std::string& session : {cut, expired}) {
    auto claimed = claims->claim_session(session);
    ASSERT_TRUE(claimed && *claimed);
    ASSERT_TRUE(append_event(*m_there_store, session, "run.started", "system", {{"run", "run_1"}}));
  }
  m_reader->until("ledger", expired);
  // Each end is recorded before its session is let go, as a run's is.
  ASSERT_TRUE(append_event(*m_there_store, cut, "run.ended", "system",
                           {{"outcome", "interrupted"}, {"run", "run_1"}}));
  claims->release_session(cut);
  EXPECT_EQ(m_reader->until("run", cut).back(),
            (JsonValue{{"error", "Interrupted: the application closed before this run ended."},
                       {"event", "run"},
                       {"session", cut}}));
  ASSERT_TRUE(append_event(*m_there_store, expired, "run.ended", "system",
                           {{"outcome", "expired"}, {"run", "run_1"}}));
  claims->release_session(expired);
  EXPECT_EQ(m_reader->until("run", expired).back(),
            (JsonValue{{"event", "run"}, {"outcome", "Waiting"}, {"session", expired}}));
}

// A process killed in the middle of a run: the one left, which followed the run, ends it as the
// next start would, interrupting the call it left executing, and tells it, so that its window
// and `plan` no longer show the session working. A run killed while it waits for a decision stays
// the person's to decide.
TEST_F(ServerTest, ARunOfAProcessThatIsGoneIsEndedByTheOneLeft) {
  // The doomed process: a hold of the data home and a connection of its own.
  Store there = open_store(m_db, brenvik::testing::key_from_byte('1')).value();
  for (bool waits : {false, true}) {
    SCOPED_TRACE(waits ? "waiting for a decision" : "running a call");
    std::string session = new_session();
    std::unique_ptr<HomeLock> doomed = HomeLock::acquire(m_home).value();
    auto claimed = doomed->claim_session(session);
    ASSERT_TRUE(claimed && *claimed);
    ASSERT_TRUE(append_event(there, session, "run.started", "system", {{"run", "run_1"}}));
    std::string call = new_id("call");
    ASSERT_TRUE(propose_tool_call(there, session, call, "list_files", "{}", "read"));
    if (waits) {
      ASSERT_TRUE(request_approval(there, call, 60'000, JsonValue::object()));
    } else {
      ASSERT_TRUE(transition_tool_call(there, call, {"proposed"}, "approved", "policy.decided",
                                       "system", {{"decision", "allow"}}));
      ASSERT_TRUE(start_tool_call(there, call, std::nullopt));
    }
    m_reader->until("ledger", session);
    doomed.reset();  // killed: its claim and its hold of the data home go with it

    std::vector<JsonValue> told = m_reader->until("run", session);
    EXPECT_FALSE(m_server->is_session_running(session));
    std::vector<std::string> kinds;
    std::vector<StoredEvent> events = events_since(*m_store, session, 0).value();
    for (const StoredEvent& event : events)
      kinds.push_back(event.kind);
    if (waits) {
      EXPECT_EQ(told.back(),
                (JsonValue{{"event", "run"}, {"outcome", "Waiting"}, {"session", session}}));
      EXPECT_EQ(kinds.back(), "approval.requested");
      EXPECT_EQ(plans::session_runs(*m_store, session).value().back().state, "waiting");
      continue;
    }
    EXPECT_EQ(told.back(),
              (JsonValue{{"error", "Interrupted: the application closed before this run ended."},
                         {"event", "run"},
                         {"session", session}}));
    ASSERT_GE(kinds.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(kinds.end() - 2, kinds.end()),
              (std::vector<std::string>{"tool.interrupted", "run.ended"}));
    EXPECT_EQ(of_event(told, "ledger").size() >= 2, true);
    EXPECT_EQ(get_tool_call(*m_store, call)->state, "interrupted");
    EXPECT_EQ(plans::session_runs(*m_store, session).value().back().state, "interrupted");
  }
}

// An undo that another process cut off once it had changed its file, after which the person
// edited the file: while that process holds the data home, looks go by and the undo stays noted;
// once it is gone, this process settles the undo as a start alone would, and shares the data home
// again.
// A finished write of "new" over "old" in the session, whose undo a process gone noted and
// (with `changed`) also noted as having put "old" back; the file holds "mine" since. Its id.
std::string write_with_cut_off_undo(Store& store, const std::string& session,
                                    const std::filesystem::path& file, bool changed) {
  const std::string id = new_id("call");
  EXPECT_TRUE(propose_tool_call(
      store, session, id, "write_file",
      to_json_text(JsonValue{{"content", "new"}, {"path", file.string()}}), "write_reversible"));
  EXPECT_TRUE(transition_tool_call(store, id, {"proposed"}, kCallApproved, "policy.decided",
                                   "system", JsonValue::object()));
  EXPECT_TRUE(transition_tool_call(store, id, {"approved"}, kCallExecuting, "tool.started", "agent",
                                   JsonValue::object()));
  const std::string old = put_blob(store, "old").value();
  EXPECT_TRUE(
      finish_tool_call(store, id, true, "ok", UndoRecord{file.string(), old}, JsonValue::object()));
  EXPECT_TRUE(set_meta(store, std::string(tools::kUndoWritingKey) + id, file.string()));
  if (changed) {
    EXPECT_TRUE(set_meta(store, std::string(tools::kUndoChangedKey) + id, file.string()));
  }
  std::ofstream(file) << "mine";
  return id;
}

// Returns once the server's first looks (which settle what an earlier process left) are over and
// it sleeps, alone on its data home.
void first_looks_over(SessionServer& server) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (server.foreign_looks() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(kForeignLook / 4);
  std::this_thread::sleep_for(kForeignOpened + kForeignLook);
}

// The "ledger" notice of the call's undo.applied, or null when none came in time.
JsonValue undo_notice(NoticeReader& reader, const std::string& id) {
  for (;;) {
    JsonValue notice = reader.next(10s);
    if (notice.is_null() ||
        (notice.value("event", "") == "ledger" && notice.value("kind", "") == "undo.applied" &&
         notice.value("call_id", JsonValue()) == id))
      return notice;
  }
}

TEST_F(ServerTest, AServerLeftAloneSettlesTheUndosAnotherProcessCutOff) {
  auto theirs = HomeLock::acquire(m_home);
  ASSERT_TRUE(theirs) << theirs.error().message();
  ASSERT_FALSE((*theirs)->exclusive());

  const std::string session = new_session();
  const std::filesystem::path file = m_workspace / "notes.txt";
  const std::string id = write_with_cut_off_undo(*m_store, session, file, true);
  const std::string old = get_tool_call(*m_store, id).value().undo_blob.value();

  auto undone = [&] { return get_tool_call(*m_store, id).value().undone; };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  const size_t looks = m_server->foreign_looks();
  while (m_server->foreign_looks() < looks + 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(kForeignLook / 4);
  ASSERT_GE(m_server->foreign_looks(), looks + 3);
  EXPECT_FALSE(undone());

  theirs->reset();
  // The window is told, as the end of a run is.
  JsonValue told = undo_notice(*m_reader, id);
  ASSERT_FALSE(told.is_null()) << "no notice of the undo";
  EXPECT_EQ(told["session"], session);
  ASSERT_TRUE(undone()) << "the server left alone did not settle the undo";
  EXPECT_TRUE(list_meta(*m_store, tools::kUndoWritingKey).value().empty());
  EXPECT_TRUE(list_meta(*m_store, tools::kUndoChangedKey).value().empty());
  std::vector<StoredEvent> events = events_since(*m_store, session, 0).value();
  ASSERT_EQ(events.back().kind, "undo.applied");
  EXPECT_EQ(events.back().data["restored"], "previous content restored (" + old + ")");
  EXPECT_EQ(told["seq"], events.back().seq);

  auto next = HomeLock::acquire(m_home);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_FALSE((*next)->exclusive());
}

// A process whose whole life falls between two looks of one left alone, seen only by its open of
// the lock file: what it cut off is settled all the same.
TEST_F(ServerTest, AnUndoOfAProcessNeverSeenHoldingTheHomeIsSettled) {
  const std::string session = new_session();
  // Asleep, alone: the first looks are over.
  first_looks_over(*m_server);

  const std::string id = write_with_cut_off_undo(*m_store, session, m_workspace / "a.txt", true);
  { auto opened = open_lock_file(m_home / kHomeLockFile); }
  ASSERT_FALSE(undo_notice(*m_reader, id).is_null()) << "the undo was never settled";
  EXPECT_TRUE(get_tool_call(*m_store, id).value().undone);
  EXPECT_TRUE(list_meta(*m_store, tools::kUndoWritingKey).value().empty());
}

// An undo that meets a note no undo works on, with no other process on the data home, settles it
// first: recorded (and told) when the other process had changed the file, given back otherwise.
TEST_F(ServerTest, AnUndoMeetingANoteLeftBehindSettlesIt) {
  m_server->set_alone_look(std::chrono::hours(1));
  const std::string session = new_session();
  first_looks_over(*m_server);

  const std::filesystem::path changed = m_workspace / "changed.txt";
  const std::string done = write_with_cut_off_undo(*m_store, session, changed, true);
  auto answer = m_server->undo(done, false);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "call " + done + " was already undone");
  EXPECT_FALSE(undo_notice(*m_reader, done).is_null());
  EXPECT_TRUE(get_tool_call(*m_store, done).value().undone);

  // Its note dropped, the undo goes on as any other: the file holds the person's own text.
  const std::filesystem::path unchanged = m_workspace / "unchanged.txt";
  const std::string left = write_with_cut_off_undo(*m_store, session, unchanged, false);
  answer = m_server->undo(left, false);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(),
            unchanged.string() +
                " changed after Brenvik wrote it; undo would discard those changes. Use --force "
                "to restore anyway.");
  EXPECT_FALSE(get_tool_call(*m_store, left).value().undone);
  EXPECT_TRUE(list_meta(*m_store, tools::kUndoWritingKey).value().empty());

  // Beside another process, a note is that process's: refused as before.
  auto theirs = HomeLock::acquire(m_home);
  ASSERT_TRUE(theirs) << theirs.error().message();
  const std::string held = write_with_cut_off_undo(*m_store, session, m_workspace / "h.txt", true);
  answer = m_server->undo(held, false);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(),
            "call " + held + " is being undone by another request; try again once it has finished");
}

// The window's own undo whose record the store refused (its disk full, here its write lock held
// by another connection): the file is put back at once, and the undo recorded, and told, once the
// store takes it, without a restart; the next undo answers that it was undone.
TEST_F(ServerTest, AnOwnUndoTheStoreRefusedIsRecordedOnceItCan) {
  const std::string session = new_session();
  // The first looks, which settle what a process before this one left, are over.
  first_looks_over(*m_server);
  const std::filesystem::path file = m_workspace / "big.txt";
  const std::string id = write_with_cut_off_undo(*m_store, session, file, false);
  ASSERT_TRUE(delete_meta(*m_store, std::string(tools::kUndoWritingKey) + id));
  std::ofstream(file, std::ios::trunc) << "new";

  // The record's wait for the lock gives up at once.
  std::optional<sql::Connection> holder;
  tools::set_undo_record_pause([&](const std::filesystem::path&) {
    holder.emplace(brenvik::testing::raw_connection(m_db));
    ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE"));
    ASSERT_TRUE(m_store->read([&](sql::Connection& c) -> Result<void> {
      ::sqlite3_busy_handler(
          c.handle(), [](void*, int) { return 0; }, nullptr);
      return {};
    }));
  });
  auto answer = m_server->undo(id, false);
  tools::set_undo_record_pause(nullptr);
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().message().find("database is locked"), std::string::npos)
      << answer.error().message();
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old");
  EXPECT_FALSE(get_tool_call(*m_store, id).value().undone);

  holder.reset();
  ASSERT_TRUE(m_store->read([&](sql::Connection& c) -> Result<void> {
    TRY(c.set_busy_timeout(kBusyTimeoutMs));
    return {};
  }));
  JsonValue told = undo_notice(*m_reader, id);
  ASSERT_FALSE(told.is_null()) << "the undo was never recorded";
  EXPECT_TRUE(get_tool_call(*m_store, id).value().undone);
  EXPECT_TRUE(list_meta(*m_store, tools::kUndoWritingKey).value().empty());
  EXPECT_TRUE(list_meta(*m_store, tools::kUndoChangedKey).value().empty());
  answer = m_server->undo(id, false);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "call " + id + " was already undone");
}

// A run the other process began before anything here listened, quiet since (its model slow to
// answer): no look followed it, yet once that process is gone and this one alone, it is ended too.
TEST_F(ServerTest, ARunBegunBeforeThisProcessListenedIsEndedOnceItIsAlone) {
  Store there = open_store(m_db, brenvik::testing::key_from_byte('1')).value();
  std::string session = new_session();
  std::unique_ptr<HomeLock> doomed = HomeLock::acquire(m_home).value();
  auto claimed = doomed->claim_session(session);
  ASSERT_TRUE(claimed && *claimed);
  ASSERT_TRUE(append_event(there, session, "run.started", "system", {{"run", "run_1"}}));
  start_server();  // listens from now on
  ASSERT_TRUE(m_reader->next(1500ms).is_null());
  doomed.reset();
  EXPECT_EQ(m_reader->until("run", session).back(),
            (JsonValue{{"error", "Interrupted: the application closed before this run ended."},
                       {"event", "run"},
                       {"session", session}}));
  EXPECT_FALSE(session_run_open(*m_store, session).value());
}

TEST_F(ServerTest, ALoneServerSleepsUntilAnotherProcessComes) {
  // Asleep: its looks stop (after the short while in which another may have been opening the
  // data home, which a busy machine may stretch) and stay stopped for six look intervals; a
  // server that goes on looking never gets there. The looks counted then.
  auto asleep = [&](const char* what) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + 30s;
    size_t looks = m_server->foreign_looks();
    auto still_since = clock::now();
    while (clock::now() - still_since < 6 * kForeignLook && clock::now() < deadline) {
      std::this_thread::sleep_for(kForeignLook / 2);
      if (size_t now = m_server->foreign_looks(); now != looks) {
        looks = now;
        still_since = clock::now();
      }
    }
    EXPECT_GE(clock::now() - still_since, 6 * kForeignLook) << what;
    return looks;
  };
  size_t looks = asleep("a lone server looked at the ledger");

  auto there_store = open_store(m_db, brenvik::testing::key_from_byte('1'));
  ASSERT_TRUE(there_store) << there_store.error().message();
  auto there = SessionServer::create(*there_store, m_home, m_host);
  ASSERT_TRUE(there) << there.error().message();
  NoticeReader there_notices((*there)->subscribe());
  script(JsonValue::array({{{"text", "hello"}}}));
  std::string session = new_session();
  ASSERT_TRUE((*there)->start_run(session, "hi"));
  ASSERT_FALSE(there_notices.until("run", session).back().is_null());
  std::vector<JsonValue> heard;
  for (JsonValue notice = m_reader->next(2s); !notice.is_null(); notice = m_reader->next(2s)) {
    heard.push_back(notice);
    if (notice["event"] == "run")
      break;
  }
  ASSERT_FALSE(heard.empty()) << "the other process's run was not heard within two seconds";
  EXPECT_EQ(heard.back(), (JsonValue{{"event", "run"}, {"outcome", "Done"}, {"session", session}}));
  EXPECT_EQ(ledger_count(heard, "msg.user"), 1u);
  EXPECT_GT(m_server->foreign_looks(), looks);

  // Alone again, once the other has gone: the server sleeps again.
  there->reset();
  asleep("a server left alone went on looking");
}

}  // namespace
}  // namespace brenvik::daemon::testing
