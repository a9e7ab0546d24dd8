/*
 * Tests the store's ledger reads against a real database file. It covers head and event reads,
 * limit-event selection, run bookkeeping, chain verification, blobs and meta values. The fixture
 * appends events through the store, and tamper rewrites rows on a separate raw connection. This
 * lets each test show that reads go by the signed body rather than the row's columns. It also
 * shows that verification names the seq and reason of each corruption, and that query plans use
 * indexes rather than scans.
 */
#include "store/ledger_reads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "base/hex.h"
#include "ledger/event.h"
#include "store/append.h"
#include "store/migrations.h"
#include "store/tests/test_store.h"

namespace brenvik {

// These are printers gtest finds for these types, so a failed comparison shows the seq and reason,
// or the run fields, instead of raw bytes.
void PrintTo(const ChainError& error, std::ostream* out) {
  *out << "{seq " << error.seq << ", \"" << error.reason << "\"}";
}

void PrintTo(const UnendedRun& run, std::ostream* out) {
  *out << "{" << run.session << " " << run.run << " at " << run.started
       << (run.superseded ? " superseded}" : "}");
}

void PrintTo(const OpenRun& run, std::ostream* out) {
  *out << "{" << run.run << " at " << run.started << "}";
}

namespace {

using testing::query_text;
using testing::raw_connection;

// A store fixture with helpers to append as the agent, rewrite rows outside the store, roll the
// schema back to version 6 and reopen the store.
class LedgerReads : public testing::StoreTest {
 protected:
  AppendedEvent append(std::optional<std::string> session, std::string kind, JsonValue data = {}) {
    // A null default becomes an empty object, so every appended event carries an object as its
    // data.
    if (data.is_null())
      data = JsonValue::object();
    return append_event(store(), session, kind, kActorAgent, data).value();
  }
  // Rewrites rows behind the store's back, as someone holding the file could.
  void tamper(const std::string& sql) {
    // Runs on a connection of its own, outside the store, and drops the two ledger triggers before
    // running the given statements.
    sql::Connection conn = raw_connection(m_path);
    ASSERT_TRUE(
        conn.exec("DROP TRIGGER IF EXISTS ledger_no_update;"
                  "DROP TRIGGER IF EXISTS ledger_no_delete;" +
                  sql))
        << sql;
  }
  // What version 6 had: the ledger alone, without the runs kept open beside it.
  void forget_open_runs() {
    // Drops the open_runs table, its trigger and the marks view, and sets user_version to 6. A
    // later reopen then runs the migration that rebuilds them from the ledger.
    tamper(
        "DROP TRIGGER ledger_open_runs; DROP VIEW ledger_run_marks; DROP TABLE open_runs; "
        "PRAGMA user_version = 6");
  }
  void reopen() {
    // The old handle is let go before a new one opens the same file.
    m_store.reset();
    auto store = open_store(m_path, testing::key_from_byte('1'));
    ASSERT_TRUE(store) << store.error().message();
    m_store.emplace(std::move(*store));
  }
  std::vector<uint64_t> seqs(const std::vector<StoredEvent>& events) {
    std::vector<uint64_t> out;
    for (const auto& e : events)
      out.push_back(e.seq);
    return out;
  }
};

TEST_F(LedgerReads, HeadAndEventsComeFromTheSignedBodies) {
  AppendedEvent a = append("s_a", "run.started", {{"n", 1}});
  append(std::nullopt, "grant.issued");
  AppendedEvent c = append("s_a", "run.ended");
  auto head = ledger_head(store());
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, (LedgerHead{c.seq, c.hash}));

  // Seq 1 is the genesis event, so the three appends get seqs 2 to 4.
  auto all = events_since(store(), std::nullopt, 0);
  ASSERT_TRUE(all);
  EXPECT_EQ(seqs(*all), (std::vector<uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ((*all)[0].kind, "ledger.genesis");
  EXPECT_FALSE((*all)[0].session);
  EXPECT_EQ((*all)[1].hash, a.hash);
  EXPECT_EQ((*all)[1].actor, "agent");
  EXPECT_EQ((*all)[1].data, (JsonValue{{"n", 1}}));
  // The session filter and the lower bound are both applied, and the bound is exclusive: after 2,
  // only seq 4 of s_a is left.
  EXPECT_EQ(seqs(events_since(store(), std::string("s_a"), 0).value()),
            (std::vector<uint64_t>{2, 4}));
  EXPECT_EQ(seqs(events_since(store(), std::string("s_a"), 2).value()), std::vector<uint64_t>{4});
  EXPECT_TRUE(events_since(store(), std::nullopt, c.seq)->empty());
  EXPECT_TRUE(events_since(store(), std::string("s_none"), 0)->empty());

  // The row's kind and ts columns are not what is read back.
  int64_t ts = (*all)[1].ts;
  // The kind and ts columns of seq 2 are changed, yet the read still returns the body's values.
  tamper("UPDATE ledger SET kind = 'other', ts = 1 WHERE seq = 2");
  StoredEvent again = events_since(store(), std::string("s_a"), 0)->at(0);
  EXPECT_EQ(again.kind, "run.started");
  EXPECT_EQ(again.ts, ts);
}

TEST_F(LedgerReads, LimitEventsAreChosenOnTheColumnsAndCheckedOnTheBody) {
  // Appends an event at a chosen timestamp in its own write transaction and returns its seq.
  auto at = [&](int64_t ts, std::optional<std::string> session, std::string kind) {
    return store()
        .write([&](StoreTransaction& tx) {
          return append_in_transaction_at(tx, ts, session, kind, kActorAgent, JsonValue::object());
        })
        .value()
        .seq;
  };
  constexpr int64_t kFrom = 1000, kTo = 1999;
  // For s_a and the window 1000 to 1999, both ends included, these are chosen: limit.set of any
  // session at any time; s_a's own schedule.fired, limit.reached and model calls at any time; and
  // any session's model.response, model.failed or context.compacted inside the window.
  std::vector<uint64_t> chosen = {
      at(5, "s_x", "limit.set"),
      at(5, std::nullopt, "limit.set"),
      at(5, "s_a", "schedule.fired"),
      at(5, "s_a", "limit.reached"),
      at(5, "s_a", "model.response"),
      at(5, "s_a", "model.failed"),
      at(5, "s_a", "context.compacted"),
      at(kFrom, "s_b", "model.response"),
      at(kTo, std::nullopt, "model.failed"),
      at(1500, "s_b", "context.compacted"),
  };
  // Left out: another session's own kinds, other kinds, calls outside the window.
  at(1500, "s_b", "schedule.fired");
  at(1500, "s_b", "limit.reached");
  at(1500, "s_a", "msg.user");
  at(kFrom - 1, "s_b", "model.response");
  at(kTo + 1, "s_b", "model.response");
  // Results come in seq order, which is the order chosen was appended in.
  EXPECT_EQ(seqs(limit_events(store(), "s_a", kFrom, kTo).value()), chosen);
  EXPECT_EQ(seqs(events_of_kind(store(), "limit.set").value()),
            (std::vector<uint64_t>{chosen[0], chosen[1]}));

  // A row whose columns were changed to be chosen is still what its body says: left out.
  tamper("UPDATE ledger SET kind = 'limit.set' WHERE kind = 'msg.user'");
  tamper("UPDATE ledger SET ts = 1500 WHERE ts = " + std::to_string(kTo + 1));
  // The msg.user row now has limit.set in its kind column, and the row at 2000 now has ts 1500.
  // Both bodies still say otherwise, so the result does not change.
  EXPECT_EQ(seqs(limit_events(store(), "s_a", kFrom, kTo).value()), chosen);
  EXPECT_EQ(events_of_kind(store(), "limit.set")->size(), 2u);
}

TEST_F(LedgerReads, LimitReadsAskTheIndexesAndNeverScanTheLedger) {
  // Two hundred events over seven sessions, every fifth a model.response, give the planner rows to
  // weigh.
  for (int i = 0; i < 200; ++i)
    append("s_" + std::to_string(i % 7), i % 5 == 0 ? "model.response" : "tool.finished");
  sql::Connection raw = raw_connection(m_path);
  struct Case {
    std::string sql;
    std::vector<std::string> indexes;
  };
  const Case cases[] = {
      {std::string(kLimitEventsSql),
       {"ledger_kind_ts (kind=?)", "ledger_session_kind (session_id=? AND kind=?)",
        "ledger_kind_ts (kind=? AND ts>? AND ts<?)"}},
      {"SELECT seq, body, hash FROM ledger WHERE kind = ?1 ORDER BY seq",
       {"ledger_kind_ts (kind=?)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto plan = raw.prepare("EXPLAIN QUERY PLAN " + c.sql);
    ASSERT_TRUE(plan);
    std::string steps;
    // Column 3 of each EXPLAIN QUERY PLAN row holds its detail text.
    while (*plan->step())
      steps += plan->column_text(3) + "\n";
    // No step may scan the table, and each named index must appear with the constraints shown.
    EXPECT_EQ(steps.find("SCAN"), std::string::npos) << steps;
    for (const std::string& index : c.indexes)
      EXPECT_NE(steps.find("INDEX " + index), std::string::npos) << index << " in\n" << steps;
  }
}

// The model calls of the sessions of the session's schedule come with it, at any time, and the
// firings that decide which sessions those are.
TEST_F(LedgerReads, LimitEventsHoldTheCallsOfTheSessionsOfTheSchedule) {
  auto at = [&](int64_t ts, std::string session, std::string kind, JsonValue data) {
    return store()
        .write([&](StoreTransaction& tx) {
          return append_in_transaction_at(tx, ts, session, kind, kActorAgent, data);
        })
        .value()
        .seq;
  };
  const JsonValue none = JsonValue::object();
  const JsonValue nightly = {{"schedule_id", "nightly"}};
  const JsonValue weekly = {{"schedule_id", "weekly"}};
  // Nightly first fired s_a, s_b and s_c, so their model calls and firings come along at any time.
  // That includes s_b's weekly firing at 8 and s_c's call at 10, which comes before its firing.
  // Every timestamp here lies outside the window.
  std::vector<uint64_t> chosen = {
      at(5, "s_a", "schedule.fired", nightly),  at(6, "s_b", "schedule.fired", nightly),
      at(7, "s_b", "model.response", none),     at(8, "s_b", "schedule.fired", weekly),
      at(9, "s_b", "context.compacted", none),  at(10, "s_c", "model.failed", none),
      at(11, "s_c", "schedule.fired", nightly), at(12, "s_a", "model.response", none),
  };
  // Left out: sessions first fired by another schedule or by none, and the siblings' other kinds.
  at(13, "s_d", "schedule.fired", weekly);
  // Weekly fired s_d first, so its later nightly firing does not make it a sibling.
  at(14, "s_d", "schedule.fired", nightly);
  at(15, "s_d", "model.response", none);
  // A numeric schedule_id names no schedule, so s_e has no siblings and gets only its own firing
  // and call.
  uint64_t unnamed = at(16, "s_e", "schedule.fired", {{"schedule_id", 7}});
  uint64_t unnamed_call = at(17, "s_e", "model.response", none);
  at(18, "s_b", "limit.reached", none);
  at(19, "s_c", "msg.user", none);
  EXPECT_EQ(seqs(limit_events(store(), "s_a", 1000, 1999).value()), chosen);
  // A session without a schedule has no siblings.
  EXPECT_EQ(seqs(limit_events(store(), "s_e", 1000, 1999).value()),
            (std::vector<uint64_t>{unnamed, unnamed_call}));
}

TEST_F(LedgerReads, SessionEventsAreReadThroughTheIndexWithTheSameResult) {
  for (int i = 0; i < 60; ++i)
    append(i % 3 == 0 ? std::nullopt : std::optional<std::string>("s_" + std::to_string(i % 4)),
           "x");
  sql::Connection raw = raw_connection(m_path);
  // The statement as the store runs it, asked for its plan.
  auto plan = raw.prepare(
      "EXPLAIN QUERY PLAN SELECT seq, body, hash FROM ledger WHERE session_id = ?1 AND seq > ?2 "
      "ORDER BY seq");
  ASSERT_TRUE(plan);
  ASSERT_TRUE(plan->step_row());
  // The first plan row must be a lookup on ledger_session with both the session and seq
  // constraints.
  EXPECT_NE(plan->column_text(3).find("USING INDEX ledger_session (session_id=? AND seq>?)"),
            std::string::npos)
      << plan->column_text(3);

  // The same events as the single statement that treats a NULL session as "every event".
  auto reference = raw.prepare(
      "SELECT seq FROM ledger WHERE seq > ?1 AND (?2 IS NULL OR session_id = ?2) ORDER BY seq");
  // Checks all events, two used sessions and one never used, each after bounds from 0 up to past
  // the head at 61.
  for (std::optional<std::string> session :
       {std::optional<std::string>(), std::optional<std::string>("s_1"),
        std::optional<std::string>("s_2"), std::optional<std::string>("s_9")}) {
    for (uint64_t after : {0, 1, 17, 40, 61, 100}) {
      reference->reset();
      ASSERT_TRUE(reference->bind_u64(1, after));
      ASSERT_TRUE(reference->bind_optional_text(2, session));
      std::vector<uint64_t> expected;
      while (*reference->step())
        expected.push_back(*reference->column_u64(0));
      EXPECT_EQ(seqs(events_since(store(), session, after).value()), expected)
          << session.value_or("none") << " after " << after;
    }
  }
}

TEST_F(LedgerReads, ARunIsOpenFromItsStartUntilItsEnd) {
  EXPECT_EQ(session_run_open(store(), "s_a"), false);  // never ran
  append("s_a", "run.started");
  append("s_a", "msg.user");
  // Another session's end does not close s_a's run.
  append("s_b", "run.ended");  // another session's end
  EXPECT_EQ(session_run_open(store(), "s_a"), true);
  append("s_a", "run.ended");
  append("s_a", "model.response");
  EXPECT_EQ(session_run_open(store(), "s_a"), false);
  append("s_a", "run.started");  // resumed
  EXPECT_EQ(session_run_open(store(), "s_a"), true);
  EXPECT_EQ(session_run_open(store(), "s_b"), false);
  // An older run's end, recorded late, leaves the latest open; its own end closes it.
  append("s_c", "run.started", {{"run", "r1"}});
  append("s_c", "run.started", {{"run", "r2"}});
  append("s_c", "run.ended", {{"run", "r1"}});
  EXPECT_EQ(session_run_open(store(), "s_c"), true);
  append("s_c", "run.ended", {{"run", "r2"}});
  EXPECT_EQ(session_run_open(store(), "s_c"), false);
}

// How the latest run ended: its own end after its latest start, or none while it is open.
TEST_F(LedgerReads, TheLatestRunsEndIsItsOwnAfterItsLatestStart) {
  auto end_of = [&](const std::string& session) {
    // latest_run_end is read inside a write transaction.
    return store().write([&](StoreTransaction& tx) { return latest_run_end(tx, session); }).value();
  };
  const JsonValue failed = {{"error", "disk full"}, {"outcome", "failed"}, {"run", "r1"}};
  EXPECT_EQ(end_of("s_a"), std::nullopt);  // never ran
  append("s_a", "run.started", {{"run", "r1"}});
  EXPECT_EQ(end_of("s_a"), std::nullopt);
  append("s_a", "run.ended", failed);
  // A later event of another kind does not hide the end.
  append("s_a", "msg.user");
  EXPECT_EQ(end_of("s_a"), failed);
  // A resumed start of the same run clears the end until another end comes.
  append("s_a", "run.started", {{"resumed", true}, {"run", "r1"}});
  EXPECT_EQ(end_of("s_a"), std::nullopt);
  // An older run's end, recorded late, says nothing of the latest.
  append("s_b", "run.started", {{"run", "r1"}});
  append("s_b", "run.started", {{"run", "r2"}});
  // This end names r1, so it says nothing of the latest run, r2.
  append("s_b", "run.ended", failed);
  EXPECT_EQ(end_of("s_b"), std::nullopt);
  const JsonValue cut_off = {{"outcome", "interrupted"}, {"run", "r2"}};
  append("s_b", "run.ended", cut_off);
  EXPECT_EQ(end_of("s_b"), cut_off);
}

// Every run begun and not ended, whichever run of its session it is: at its latest start, and
// superseded once its session began another run.
TEST_F(LedgerReads, RunsWithoutAnEndAreEveryRunBegunAndNotEnded) {
  auto runs = [&](std::optional<std::string_view> session = {}) {
    std::vector<std::string> out;
    std::vector<UnendedRun> found = runs_without_end(store(), session).value();
    for (const UnendedRun& run : found)
      out.push_back(run.session + " " + run.run + " " + std::to_string(run.started) +
                    (run.superseded ? " superseded" : ""));
    return out;
  };
  // Formats an expected run the same way runs formats a found one.
  auto at = [](const std::string& session, const char* run, uint64_t seq, bool superseded = false) {
    return session + " " + run + " " + std::to_string(seq) + (superseded ? " superseded" : "");
  };
  EXPECT_EQ(runs(), std::vector<std::string>{});
  uint64_t a = append("s_a", "run.started", {{"run", "r1"}}).seq;
  append("s_b", "run.started", {{"run", "r1"}});
  append("s_b", "run.ended", {{"run", "r1"}});
  uint64_t c = append("s_c", "run.started", {{"run", "r1"}}).seq;
  append("s_a", "msg.user");
  append(std::nullopt, "run.started", {{"run", "r9"}});  // of no session
  append("s_d", "run.started", {{"run", "r1"}});
  append("s_d", "run.ended", {{"run", "r1"}});
  uint64_t d = append("s_d", "run.started", {{"resumed", true}, {"run", "r1"}}).seq;
  append("s_e", "run.started");  // without a run id
  // The run of s_b that ended, the start of no session and s_e's start without a run id are left
  // out. s_d counts from its resumed start at d, and the list follows the seq order of the latest
  // starts.
  EXPECT_EQ(runs(),
            (std::vector<std::string>{at("s_a", "r1", a), at("s_c", "r1", c), at("s_d", "r1", d)}));
  EXPECT_EQ(runs("s_d"), std::vector<std::string>{at("s_d", "r1", d)});
  EXPECT_EQ(runs("s_b"), std::vector<std::string>{});
  EXPECT_EQ(runs("s_x"), std::vector<std::string>{});
  // A run the session went on without stays without an end, whatever came after it.
  append("s_a", "run.started", {{"run", "r2"}});
  append("s_a", "run.ended", {{"run", "r2"}});
  uint64_t said = append("s_c", "msg.user", {{"run", "r2"}}).seq;
  EXPECT_EQ(runs(), (std::vector<std::string>{at("s_a", "r1", a, true), at("s_c", "r1", c),
                                              at("s_d", "r1", d)}));
  // A row whose kind column says more than its signed body is no start.
  tamper("UPDATE ledger SET kind = 'run.started' WHERE seq = " + std::to_string(said));
  // The msg.user row's kind column now says run.started, but its body does not, so s_c still has
  // only r1.
  EXPECT_EQ(runs("s_c"), std::vector<std::string>{at("s_c", "r1", c)});
}

// The history of one session in each case, its starts and ends each naming a run or none; the runs
// it leaves without an end, by the index of their latest start among its events, and whether the
// session went on without them. The same whether the store kept the runs as the events were
// appended or a migration found them in a ledger written before it kept them.
TEST_F(LedgerReads, RunsWithoutAnEndOfEachHistory) {
  struct Mark {
    bool start;
    std::optional<std::string> run;
  };
  struct Left {
    size_t start;
    bool superseded = false;
  };
  struct Case {
    const char* name;
    std::vector<Mark> marks;
    std::vector<Left> left;
  };
  const std::optional<std::string> none;
  // Each left entry indexes a start among its case's marks. A start without a run id leaves
  // nothing, and an end without one ends nothing. A second start under the same id moves the run
  // to index 1, and an earlier run is superseded once a later start follows it.
  const Case cases[] = {
      {"ended", {{true, "r1"}, {false, "r1"}}, {}},
      {"open", {{true, "r1"}}, {{0}}},
      {"superseded", {{true, "r1"}, {true, "r2"}}, {{0, true}, {1}}},
      {"a start without a run id", {{true, "r1"}, {true, none}}, {{0}}},
      {"only a start without a run id", {{true, none}}, {}},
      {"an end without a run id", {{true, "r1"}, {false, none}}, {{0}}},
      {"resumed under its id", {{true, "r1"}, {false, "r1"}, {true, "r1"}}, {{2}}},
      {"started twice under one id", {{true, "r1"}, {true, "r1"}}, {{1}}},
      {"an older run's end recorded late", {{true, "r1"}, {true, "r2"}, {false, "r1"}}, {{1}}},
      {"the latest ended, an older one not",
       {{true, "r1"}, {true, "r2"}, {false, "r2"}},
       {{0, true}}},
      {"ended, then another begun and ended",
       {{true, "r1"}, {false, "r1"}, {true, "r2"}, {false, "r2"}},
       {}},
  };
  for (bool migrated : {false, true}) {
    SCOPED_TRACE(migrated ? "found by the migration" : "kept as appended");
    open_fresh();
    // The open-runs tracking is dropped before appending, so it is not kept as events go in and
    // must be found by the migration on reopen.
    if (migrated)
      forget_open_runs();
    std::vector<std::vector<uint64_t>> at;
    for (size_t i = 0; i < std::size(cases); ++i) {
      // Each case gets its own session s_i, and its event seqs are collected in at[i].
      at.emplace_back();
      for (const Mark& mark : cases[i].marks) {
        JsonValue data = JsonValue::object();
        if (mark.run)
          data["run"] = *mark.run;
        at.back().push_back(
            append("s_" + std::to_string(i), mark.start ? "run.started" : "run.ended", data).seq);
      }
    }
    if (migrated)
      reopen();
    std::vector<UnendedRun> everywhere;
    for (size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      const std::string session = "s_" + std::to_string(i);
      std::vector<UnendedRun> expected;
      std::vector<OpenRun> expected_open;
      for (const Left& left : c.left) {
        expected.push_back(
            UnendedRun{session, *c.marks[left.start].run, at[i][left.start], left.superseded});
        expected_open.push_back(OpenRun{*c.marks[left.start].run, at[i][left.start]});
      }
      EXPECT_EQ(runs_without_end(store(), session).value(), expected) << c.name;
      // The per-session read inside a snapshot gives the same runs, without the superseded flag.
      auto open = store().snapshot(
          [&](StoreTransaction& tx) { return session_runs_without_end(tx, session); });
      EXPECT_EQ(open.value(), expected_open) << c.name;
      everywhere.insert(everywhere.end(), expected.begin(), expected.end());
    }
    // Without a session filter, all unended runs come back ordered by the seq of their start.
    std::sort(everywhere.begin(), everywhere.end(),
              [](const UnendedRun& a, const UnendedRun& b) { return a.started < b.started; });
    EXPECT_EQ(runs_without_end(store()).value(), everywhere);
  }
}

// Only the runs without an end are read: the rows of runs long over, a damaged body among them
// included, are not, so that neither a start's sweep nor a process left alone stops at them.
TEST_F(LedgerReads, RunsWithoutAnEndReadNoRunThatEnded) {
  uint64_t started = append("s_a", "run.started", {{"run", "r1"}}).seq;
  uint64_t ended = append("s_a", "run.ended", {{"run", "r1"}}).seq;
  uint64_t open = append("s_b", "run.started", {{"run", "r1"}}).seq;
  // Both rows of the ended run get unreadable bodies, yet the read succeeds because it never reads
  // them.
  tamper("UPDATE ledger SET body = CAST('{not json' AS BLOB) WHERE seq IN (" +
         std::to_string(started) + ", " + std::to_string(ended) + ")");
  auto runs = runs_without_end(store());
  ASSERT_TRUE(runs) << runs.error().message();
  EXPECT_EQ(*runs, (std::vector<UnendedRun>{{"s_b", "r1", open, false}}));
}

TEST_F(LedgerReads, BrokenRowsFailTheReads) {
  append("s_a", "x");
  tamper("UPDATE ledger SET body = CAST('{not json' AS BLOB) WHERE seq = 2");
  auto events = events_since(store(), std::string("s_a"), 0);
  ASSERT_FALSE(events);
  // An unreadable body fails events_since as invalid input, and verification names seq 2 with a
  // hash mismatch.
  EXPECT_EQ(events.error().kind(), ErrorKind::InvalidInput);
  auto verified = verify_ledger(store());
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().seq, 2u);
  EXPECT_EQ(verified.error().reason.rfind("hash mismatch", 0), 0u);

  // A negative seq cannot be read as unsigned, so reading the rows fails. Verification reports seq
  // 0 with that message.
  tamper("UPDATE ledger SET seq = -5 WHERE seq = 2");
  auto rows = read_ledger_rows(store());
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().message(), "database: integer out of range");
  EXPECT_EQ(verify_ledger(store()).error(), (ChainError{0, "database: integer out of range"}));
}

TEST_F(LedgerReads, RowsAreHandedOverAsStored) {
  append("s_a", "x");
  // A 2-byte hash and an integer body come back as a default-constructed Digest and an empty
  // string instead of failing. The key_id and the 64-byte signature are untouched.
  tamper("UPDATE ledger SET hash = X'0102', body = 12 WHERE seq = 2");
  auto rows = read_ledger_rows(store());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[1].hash, Digest{});
  EXPECT_EQ((*rows)[1].body, "");
  EXPECT_EQ((*rows)[1].key_id, store().key_id());
  EXPECT_EQ((*rows)[1].sig.size(), 64u);
}

TEST_F(LedgerReads, EmptyLedgerHasNoHead) {
  testing::TempDir dir;
  std::string path = dir.file("empty.db");
  SigningKey key = testing::key_from_byte('5');
  {
    // Built by hand with the schema and the writer key, but with no genesis event.
    sql::Connection conn = raw_connection(path);
    ASSERT_TRUE(run_migrations(conn));
    ASSERT_TRUE(conn.exec("INSERT INTO meta VALUES ('writer_key', '" + key.key_id() + "')"));
  }
  Store empty = open_store(path, key).value();
  auto head = ledger_head(empty);
  ASSERT_FALSE(head);
  // With no rows the head read fails, and verification reports seq 0 with empty ledger.
  EXPECT_EQ(head.error().message(), "database: Query returned no rows");
  EXPECT_EQ(verify_ledger(empty).error(), (ChainError{0, "empty ledger"}));
}

// Corruptions made behind the store's back, each with the seq and reason verification gives.
TEST_F(LedgerReads, VerifyNamesEachCorruption) {
  auto genesis_body = [&] {
    sql::Connection conn = raw_connection(m_path);
    return query_text(conn, "SELECT body FROM ledger WHERE seq = 1");
  };
  SigningKey forger = testing::key_from_byte('9');
  struct Case {
    const char* name;
    std::function<void()> corrupt;
    ChainError expected;
  };
  const std::vector<Case> cases = {
      {"body byte",
       [&] {
         tamper(
             "UPDATE ledger SET body = CAST(replace(CAST(body AS TEXT), '\"i\":3', '\"i\":4') "
             "AS BLOB) WHERE seq = 4");
       },
       {4, "hash mismatch"}},
      {"hash byte",
       [&] {
         // The hash's first byte is made different from what it was, whatever it was.
         tamper(
             "UPDATE ledger SET hash = (CASE WHEN substr(hash, 1, 1) = X'00' THEN X'01' ELSE "
             "X'00' END) || substr(hash, 2) WHERE seq = 3");
       },
       {3, "hash mismatch"}},
      {"signature byte",
       [&] {
         // Flips the 64th and last signature byte, whatever its value.
         tamper(
             "UPDATE ledger SET sig = substr(sig, 1, 63) || "
             "(CASE WHEN substr(sig, 64) = X'00' THEN X'01' ELSE X'00' END) WHERE seq = 5");
       },
       {5, "bad writer signature"}},
      {"key id",
       [&] { tamper("UPDATE ledger SET key_id = '0123456789abcdef' WHERE seq = 2"); },
       {2, "event written by an unknown key"}},
      {"deleted row",
       [&] { tamper("DELETE FROM ledger WHERE seq = 3"); },
       {4, "sequence gap: expected 3"}},
      {"rows out of order",
       [&] {
         // Seqs 3 and 4 are swapped through negatives so no two rows share a seq midway. Seq 3
         // then holds a body that says 4.
         tamper(
             "UPDATE ledger SET seq = -seq WHERE seq IN (3, 4);"
             "UPDATE ledger SET seq = 4 WHERE seq = -3;"
             "UPDATE ledger SET seq = 3 WHERE seq = -4;");
       },
       {3, "body seq differs from row seq"}},
      {"genesis of another kind",
       [&] {
         std::string body = genesis_body();
         // ledger.genesis is 14 characters. The renamed body is rehashed and signed with the
         // store's own key, so only the kind check fails.
         body.replace(body.find("ledger.genesis"), 14, "ledger.origins");
         Digest hash = event_hash(body);
         Signature sig = store().signing_key().sign(as_bytes_view(hash));
         tamper("UPDATE ledger SET body = X'" +
                to_hex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()),
                                                body.size())) +
                "', hash = X'" + to_hex(hash) + "', sig = X'" + to_hex(sig) + "' WHERE seq = 1");
       },
       {1, "first event is not genesis"}},
      {"forged genesis",
       [&] {
         // The genesis is resealed by another key that it names as its own. It checks out on its
         // own, but seq 2 no longer links to it.
         EventBody body = read_event_body(genesis_body()).value();
         body.actor.key = forger.key_id();
         body.data["pubkey"] = to_hex(forger.public_key());
         SealedEvent sealed = seal_event(body, forger);
         tamper("UPDATE ledger SET body = CAST('" + sealed.body + "' AS BLOB), hash = X'" +
                to_hex(sealed.hash) + "', sig = X'" + to_hex(sealed.sig) + "', key_id = '" +
                sealed.key_id + "' WHERE seq = 1");
       },
       {2, "broken link to previous event"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh store. Genesis sits at 1 and events i=1 to 5 at seqs 2 to 6, so "i":3
    // lives at seq 4. The chain is verified whole before corruption.
    open_fresh();
    for (int i = 1; i <= 5; ++i)
      append("s_a", "x", {{"i", i}});
    ASSERT_TRUE(verify_ledger(store()));
    c.corrupt();
    auto result = verify_ledger(store());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected);
  }
}

TEST_F(LedgerReads, VerifiedChainReportsItsHead) {
  append("s_a", "x");
  auto report = verify_ledger(store());
  ASSERT_TRUE(report) << report.error().reason;
  LedgerHead head = ledger_head(store()).value();
  EXPECT_EQ(report->head, head.hash);
  // Genesis plus one event make two events, with the head at seq 2, written by the store's key.
  EXPECT_EQ(report->events, 2u);
  EXPECT_EQ(report->head_seq, 2u);
  EXPECT_EQ(report->writer, store().key_id());
}

TEST_F(LedgerReads, BlobsAndMetaValues) {
  std::string hash = put_blob(store(), "caf\xC3\xA9 \xFF!").value();
  EXPECT_EQ(get_blob(store(), hash).value(), "caf\xC3\xA9 \xFF!");
  // The text form replaces the invalid \xFF byte with the UTF-8 replacement character.
  EXPECT_EQ(blob_text(store(), hash).value(), "caf\xC3\xA9 \xEF\xBF\xBD!");
  EXPECT_FALSE(get_blob(store(), std::string(64, 'a')).value());
  // A hash never stored reads as absent, and its text is [redacted], just as for a redacted blob.
  EXPECT_EQ(blob_text(store(), std::string(64, 'a')).value(), "[redacted]");
  using State = BlobLookup::State;
  EXPECT_EQ(lookup_blob(store(), hash).value(), (BlobLookup{State::Present, "caf\xC3\xA9 \xFF!"}));
  EXPECT_EQ(lookup_blob(store(), std::string(64, 'a')).value(), (BlobLookup{State::Missing, ""}));
  // Clearing data and setting redacted_at makes the lookup report Redacted rather than Missing.
  tamper("UPDATE blobs SET data = NULL, redacted_at = 1");
  EXPECT_FALSE(get_blob(store(), hash).value());
  EXPECT_EQ(blob_text(store(), hash).value(), "[redacted]");
  EXPECT_EQ(lookup_blob(store(), hash).value(), (BlobLookup{State::Redacted, ""}));

  EXPECT_FALSE(get_meta(store(), "pairing").value());
  ASSERT_TRUE(set_meta(store(), "pairing", "one"));
  // Setting a key again replaces its value, so one row remains.
  ASSERT_TRUE(set_meta(store(), "pairing", "two"));
  EXPECT_EQ(get_meta(store(), "pairing").value(), "two");
  EXPECT_EQ(count("SELECT count(*) FROM meta"), 1);

  // Listed by prefix in key order, removed one by one; a prefix is matched as text, not a pattern.
  for (const char* key : {"undo:b", "undo:a", "undone", "undo%x"})
    ASSERT_TRUE(set_meta(store(), key, std::string(key) + "!"));
  using Rows = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(list_meta(store(), "undo:").value(),
            (Rows{{"undo:a", "undo:a!"}, {"undo:b", "undo:b!"}}));
  // undone does not match undo:, and % in a prefix matches only itself.
  EXPECT_EQ(list_meta(store(), "undo%").value(), (Rows{{"undo%x", "undo%x!"}}));
  ASSERT_TRUE(delete_meta(store(), "undo:a"));
  // Deleting a key that is already gone still succeeds.
  ASSERT_TRUE(delete_meta(store(), "undo:a"));
  EXPECT_EQ(list_meta(store(), "undo:").value(), (Rows{{"undo:b", "undo:b!"}}));
  EXPECT_EQ(get_meta(store(), "pairing").value(), "two");
  // Meta and blob writes append no event, so the head is still genesis.
  EXPECT_EQ(ledger_head(store())->seq, 1u);  // no event for any
}

}  // namespace
}  // namespace brenvik
