/*
 * Tests the session store operations on a fresh store: start_session, change_mode, taint_session,
 * get_session and list_sessions, each checked together with the events it appends. The Sessions
 * fixture reads the ledger head and the newest event. It also writes updated_at directly, so
 * ordering by latest activity can be checked without waiting on the clock. Two facts come from the
 * ledger rather than from the row: whether a schedule started the session, and the seq of its
 * start or last user message. These are checked across event kinds and across two stores opened on
 * the same file. Failing reads and refused appends must leave no row behind.
 */
#include "store/sessions.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "ledger/event.h"
#include "store/append.h"
#include "store/ledger_reads.h"
#include "store/schedules.h"
#include "store/tests/test_store.h"

namespace brenvik {
namespace {

class Sessions : public testing::StoreTest {
 protected:
  // This is the seq of the newest ledger event. A store with no sessions already has head 1, as
  // MissingSessions shows.
  uint64_t head() { return ledger_head(store()).value().seq; }
  // Events after seq head() - 1 begin with the newest one, so element 0 is the last event.
  StoredEvent last_event() { return events_since(store(), std::nullopt, head() - 1).value().at(0); }
  void set_updated_at(const std::string& id, int64_t at) {
    // Writes the column straight through a connection, bypassing the operations, so no event is
    // appended.
    ASSERT_TRUE(store().read([&](sql::Connection& c) -> Result<void> {
      TRY(c.exec("UPDATE sessions SET updated_at = " + std::to_string(at) + " WHERE id = '" + id +
                 "'"));
      return {};
    }));
  }
};

TEST_F(Sessions, StartingRecordsOneEvent) {
  auto session =
      start_session(store(), "Plan a trip", "/home/a/trip", "ask", "anthropic", "claude");
  ASSERT_TRUE(session) << session.error().message();
  // The id is "s_" plus 16 further characters, 18 in all.
  EXPECT_EQ(session->id.size(), 18u);
  EXPECT_EQ(session->id.rfind("s_", 0), 0u);
  EXPECT_EQ(session->title, "Plan a trip");
  EXPECT_EQ(session->mode, "ask");
  EXPECT_FALSE(session->tainted);
  EXPECT_EQ(session->created_at, session->updated_at);
  // Head 2 is the event already present in a fresh store plus session.started.
  EXPECT_EQ(head(), 2u);
  StoredEvent event = last_event();
  EXPECT_EQ(event.kind, "session.started");
  EXPECT_EQ(event.actor, "human");
  EXPECT_EQ(event.session, session->id);
  // The data keys are sorted and do not include the id, which travels in the event's session field
  // instead.
  EXPECT_EQ(to_json_text(event.data),
            R"({"mode":"ask","model":"claude","provider":"anthropic","title":"Plan a trip",)"
            R"("workspace":"/home/a/trip"})");
  EXPECT_EQ(get_session(store(), session->id).value(), *session);

  // Empty texts are kept as given.
  auto blank = start_session(store(), "", "", "", "", "");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->title, "");
  // Also when a caller's empty text points nowhere.
  std::string_view none;
  auto nowhere = start_session(store(), none, none, none, none, none);
  ASSERT_TRUE(nowhere) << nowhere.error().message();
  EXPECT_EQ(nowhere->workspace, "");
  ASSERT_TRUE(change_mode(store(), nowhere->id, none));
}

TEST_F(Sessions, JsonFormIsSortedWithABooleanTaint) {
  // Fields in order: id, title, workspace, mode, provider, model, tainted, created_at, updated_at,
  // scheduled, last_user_seq, as the JSON below shows.
  Session s{"s_1", "t", "/w", "ask", "p", "m", true, 5, 6, true, 9};
  EXPECT_EQ(
      to_json_text(s.to_value()),
      R"({"created_at":5,"id":"s_1","last_user_seq":9,"mode":"ask","model":"m","provider":"p",)"
      R"("scheduled":true,"tainted":true,"title":"t","updated_at":6,"workspace":"/w"})");
}

TEST_F(Sessions, MissingSessions) {
  auto missing = get_session(store(), "s_nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(missing.error().message(), "not found: session s_nope");
  auto change = change_mode(store(), "s_nope", "autonomous");
  ASSERT_FALSE(change);
  EXPECT_EQ(change.error().message(), "not found: session s_nope");
  // Tainting an unknown session is not an error, but it writes nothing: head stays 1.
  EXPECT_TRUE(taint_session(store(), "s_nope", "web"));
  EXPECT_EQ(head(), 1u);
}

TEST_F(Sessions, ModeChangesAreRecordedEvenWhenTheSame) {
  Session s = start_session(store(), "t", "/w", "ask", "p", "m").value();
  // updated_at is pinned to 1 so the bump from change_mode can be seen.
  set_updated_at(s.id, 1);
  ASSERT_TRUE(change_mode(store(), s.id, "ask"));
  // Even an unchanged mode appends mode.changed, taking head from 2 to 3.
  EXPECT_EQ(head(), 3u);
  StoredEvent event = last_event();
  EXPECT_EQ(event.kind, "mode.changed");
  EXPECT_EQ(event.actor, "human");
  EXPECT_EQ(event.data, (JsonValue{{"mode", "ask"}}));
  EXPECT_GT(get_session(store(), s.id)->updated_at, 1);
  ASSERT_TRUE(change_mode(store(), s.id, "autonomous"));
  EXPECT_EQ(get_session(store(), s.id)->mode, "autonomous");
}

TEST_F(Sessions, TaintIsRecordedOnceAndLeavesUpdatedAt) {
  Session s = start_session(store(), "t", "/w", "ask", "p", "m").value();
  set_updated_at(s.id, 7);
  // The second taint with the same source appends nothing. Head stays at 3, the start plus one
  // taint, and updated_at keeps the pinned 7.
  ASSERT_TRUE(taint_session(store(), s.id, "web_fetch"));
  ASSERT_TRUE(taint_session(store(), s.id, "web_fetch"));
  EXPECT_EQ(head(), 3u);
  StoredEvent event = last_event();
  EXPECT_EQ(event.kind, "session.tainted");
  EXPECT_EQ(event.actor, "system");
  EXPECT_EQ(event.data, (JsonValue{{"source", "web_fetch"}}));
  Session after = get_session(store(), s.id).value();
  EXPECT_TRUE(after.tainted);
  EXPECT_EQ(after.updated_at, 7);
}

TEST_F(Sessions, ListedByLatestActivity) {
  Session a = start_session(store(), "a", "/w", "ask", "p", "m").value();
  Session b = start_session(store(), "b", "/w", "ask", "p", "m").value();
  Session c = start_session(store(), "c", "/w", "ask", "p", "m").value();
  // updated_at 10, 20 and 30 list as c, b, a, newest activity first.
  set_updated_at(a.id, 10);
  set_updated_at(b.id, 20);
  set_updated_at(c.id, 30);
  auto order = [&] {
    std::vector<std::string> titles;
    std::vector<Session> sessions = list_sessions(store()).value();
    for (const Session& s : sessions)
      titles.push_back(s.title);
    return titles;
  };
  EXPECT_EQ(order(), (std::vector<std::string>{"c", "b", "a"}));
  // change_mode sets a's updated_at to the current time, which puts a ahead of the pinned values.
  ASSERT_TRUE(change_mode(store(), a.id, "read_only"));
  EXPECT_EQ(order(), (std::vector<std::string>{"a", "c", "b"}));
  set_updated_at(a.id, 40);  // so that the next move cannot fall in the same millisecond
  // Appending a user message through append_blob_event also moves the session's activity, so b
  // goes to the front.
  ASSERT_TRUE(append_blob_event(store(), b.id, "msg.user", kActorHuman, "content", "hello",
                                JsonValue::object()));
  EXPECT_EQ(order(), (std::vector<std::string>{"b", "a", "c"}));
}

// A session that a schedule started is told from the user's own, and each says when it was last
// started or written in, whatever moved it since.
TEST_F(Sessions, ScheduledAndLastWrittenAreReadFromTheEvents) {
  Session mine = start_session(store(), "mine", "/w", "ask", "p", "m").value();
  EXPECT_FALSE(mine.scheduled);
  // A fresh session's last_user_seq is the seq of its own session.started event.
  EXPECT_EQ(mine.last_user_seq, head());
  ASSERT_TRUE(append_blob_event(store(), mine.id, "msg.user", kActorHuman, "content", "hello",
                                JsonValue::object()));
  uint64_t written = head();
  // model.response does not count, so last_user_seq stays at `written`, the msg.user seq.
  ASSERT_TRUE(append_blob_event(store(), mine.id, "model.response", "model", "content", "hi",
                                JsonValue::object()));

  Schedule schedule = create_schedule(store(), "check", "/w", 60'000).value();
  // The schedule is fired as created, without forcing next_at. It starts a session because the
  // copy still matches the stored row.
  auto fired = fire_schedule(store(), schedule, "scheduled: check", "ask", "p", "m").value();
  ASSERT_TRUE(fired);
  // scheduled comes from the schedule.fired event that names the session, not from its title.
  EXPECT_TRUE(fired->scheduled);
  ASSERT_TRUE(append_blob_event(store(), fired->id, "msg.user", kActorHuman, "content", "check",
                                JsonValue::object()));
  uint64_t prompt = head();
  // A session the user titled so is still the user's.
  Session titled = start_session(store(), "scheduled: mine", "/w", "ask", "p", "m").value();

  std::vector<Session> sessions = list_sessions(store()).value();
  ASSERT_EQ(sessions.size(), 3u);
  std::map<std::string, Session> by_id;
  for (const Session& s : sessions)
    by_id[s.id] = s;
  EXPECT_FALSE(by_id[mine.id].scheduled);
  EXPECT_EQ(by_id[mine.id].last_user_seq, written);
  EXPECT_TRUE(by_id[fired->id].scheduled);
  EXPECT_EQ(by_id[fired->id].last_user_seq, prompt);
  EXPECT_FALSE(by_id[titled.id].scheduled);
  // get_session and list_sessions must derive the same facts.
  EXPECT_EQ(get_session(store(), fired->id).value(), by_id[fired->id]);

  // A row that no event names (made by hand) was never written in.
  ASSERT_TRUE(store().read([&](sql::Connection& c) -> Result<void> {
    // The row is inserted directly, so no event names it: it reads as not scheduled, with
    // last_user_seq 0.
    TRY(
        c.exec("INSERT INTO sessions(id, title, workspace, mode, provider, model, created_at, "
               "updated_at) VALUES ('s_bare', 't', '/w', 'ask', 'p', 'm', 1, 1)"));
    return {};
  }));
  Session bare = get_session(store(), "s_bare").value();
  EXPECT_FALSE(bare.scheduled);
  EXPECT_EQ(bare.last_user_seq, 0u);
}

// The two facts follow the session's events whatever their kind and whichever connection to the
// file appends them (here a second store on the same file, as another process would be).
TEST_F(Sessions, FactsFollowEveryKindWhoeverAppends) {
  // This second Store on the same file plays the role of another process appending.
  Store other = open_store(m_path, testing::key_from_byte('1')).value();
  const std::string a = start_session(store(), "a", "/w", "ask", "p", "m").value().id;
  const std::string b = start_session(other, "b", "/w", "ask", "p", "m").value().id;
  struct Case {
    bool foreign;
    std::optional<std::string> session;  // none: an event of no session
    std::string kind;
    bool counts;     // moves the session's last_user_seq
    bool schedules;  // marks the session as scheduled
  };
  // Only msg.user and session.started count, and only an exact kind matches, so msg.user.x,
  // MSG.USER and msg.use do not. schedule.fired marks the session scheduled without moving the
  // seq. An event with no session, or naming a session with no row, changes nothing.
  const Case cases[] = {
      {false, a, "msg.user", true, false},
      {false, a, "model.response", false, false},
      {true, a, "msg.user", true, false},
      {true, a, "tool.finished", false, false},
      {false, a, "mode.changed", false, false},
      {true, a, "session.started", true, false},
      {false, std::nullopt, "msg.user", false, false},
      {true, "s_norow", "msg.user", false, false},
      {true, b, "msg.user", true, false},
      {false, a, "msg.user.x", false, false},
      {true, a, "MSG.USER", false, false},
      {false, a, "msg.use", false, false},
      {false, a, "schedule.fired", false, true},
      {true, b, "run.started", false, false},
      {false, b, "msg.user", true, false},
      {true, a, "schedule.fired", false, true},
      {true, a, "msg.user", true, false},
  };
  std::map<std::string, Session> expected;
  for (const std::string& id : {a, b})
    expected[id] = get_session(store(), id).value();
  for (const Case& c : cases) {
    Store& by = c.foreign ? other : store();
    uint64_t seq =
        append_event(by, c.session, c.kind, kActorHuman, JsonValue::object()).value().seq;
    // The expected model: a counting kind sets last_user_seq to the new seq, and scheduled stays
    // set once any case sets it.
    if (c.session && expected.count(*c.session)) {
      Session& s = expected[*c.session];
      s.last_user_seq = c.counts ? seq : s.last_user_seq;
      s.scheduled = s.scheduled || c.schedules;
    }
    std::string what = c.kind + (c.foreign ? " by another connection" : "");
    // Both stores are read after every append, so a value seen through one connection may not lag
    // behind another connection's append.
    for (Store* reader : {&store(), &other}) {
      std::vector<Session> listed = list_sessions(*reader).value();
      // Events of no session or of s_norow never add a row, so the list stays at the two sessions.
      ASSERT_EQ(listed.size(), 2u);
      for (const Session& row : listed)
        EXPECT_EQ(row, expected[row.id]) << what;
    }
  }
}

TEST_F(Sessions, RowOfTheWrongTypeFailsTheRead) {
  Session s = start_session(store(), "t", "/w", "ask", "p", "m").value();
  ASSERT_TRUE(store().read([&](sql::Connection& c) -> Result<void> {
    // Text in a column read as a boolean makes get_session fail with a Database error, and
    // list_sessions fails as a whole rather than skipping the row.
    TRY(c.exec("UPDATE sessions SET tainted = 'yes' WHERE id = '" + s.id + "'"));
    return {};
  }));
  auto read = get_session(store(), s.id);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), ErrorKind::Database);
  EXPECT_FALSE(list_sessions(store()));
}

TEST_F(Sessions, RefusedAppendLeavesNoRow) {
  // With this writer_key set, start_session's append is refused as InvalidState, and the zero
  // session count shows its row insert was undone too.
  ASSERT_TRUE(set_meta(store(), "writer_key", "ffffffffffffffff"));
  auto refused = start_session(store(), "t", "/w", "ask", "p", "m");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidState);
  EXPECT_EQ(count("SELECT count(*) FROM sessions"), 0);
}

}  // namespace
}  // namespace brenvik
