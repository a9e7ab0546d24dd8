#include "store/migrations.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>

#include "ledger/event.h"
#include "store/append.h"
#include "store/ledger_reads.h"
#include "store/schedules.h"
#include "store/sessions.h"
#include "store/tests/test_store.h"

namespace brenvik {
namespace {

using testing::key_from_byte;
using testing::query_int;
using testing::raw_connection;
using testing::TempDir;

// Internal sqlite_ names and the memories_fts_ shadow tables of the full-text index are excluded,
// so the lists compare exactly.
std::vector<std::string> schema_names(sql::Connection& conn, const std::string& type) {
  auto stmt = conn.prepare(
      "SELECT name FROM sqlite_schema WHERE type = ? AND name NOT LIKE 'sqlite_%' "
      "AND name NOT LIKE 'memories_fts_%' ORDER BY name");
  EXPECT_TRUE(stmt->bind_text(1, type));
  std::vector<std::string> names;
  while (*stmt->step())
    names.push_back(stmt->column_text(0));
  return names;
}

// The opcodes of a statement's program, those of the triggers it fires included.
std::vector<std::string> program_of(sql::Connection& conn, const std::string& sql) {
  // Each EXPLAIN row is one virtual machine instruction, and column 1 holds its opcode name.
  auto stmt = conn.prepare("EXPLAIN " + sql);
  EXPECT_TRUE(stmt) << sql;
  std::vector<std::string> opcodes;
  // The stmt check keeps a failed prepare from being dereferenced; the EXPECT above already
  // reports the failure.
  while (stmt && *stmt->step())
    opcodes.push_back(stmt->column_text(1));
  return opcodes;
}

// What every append runs, whatever its kind: a program that opens no temporary table (an
// ephemeral table, an automatic index or a sorter), which each insert would build anew.
void expect_a_light_ledger_insert(sql::Connection& conn) {
  std::vector<std::string> opcodes =
      program_of(conn,
                 "INSERT INTO ledger(seq, ts, session_id, kind, body, hash, sig, key_id) "
                 "VALUES (?,?,?,?,?,?,?,?)");
  // Program is the opcode that runs a trigger's subprogram, so its presence proves the insert
  // fires a trigger.
  EXPECT_NE(std::find(opcodes.begin(), opcodes.end(), "Program"), opcodes.end())
      << "the session facts' trigger runs";
  for (const char* temporary : {"OpenEphemeral", "OpenAutoindex", "SorterOpen"})
    EXPECT_EQ(std::count(opcodes.begin(), opcodes.end(), temporary), 0) << temporary;
}

// Takes away what migration 7 added: the runs kept open beside the ledger.
void forget_open_runs(sql::Connection& conn) {
  // Lets a current file pose as an older one before user_version is lowered.
  ASSERT_TRUE(
      conn.exec("DROP TRIGGER ledger_open_runs; DROP VIEW ledger_run_marks; DROP TABLE open_runs"));
}

// A file brought to the given version by the embedded scripts alone, without opening a store.
void make_version(const std::string& path, int version) {
  // Scripts come in ascending version order, so the loop stops at the first script past the
  // target; user_version is then set by hand so that run_migrations starts from that version.
  sql::Connection conn = raw_connection(path);
  for (const auto& script : migration_scripts()) {
    if (script.version > version)
      break;
    ASSERT_TRUE(conn.exec(script.sql));
  }
  ASSERT_TRUE(conn.exec("PRAGMA user_version = " + std::to_string(version)));
}

TEST(Migrations, ScriptsAreEmbeddedInOrder) {
  auto scripts = migration_scripts();
  // Seven scripts, numbered 1 to 7, the last being kSchemaVersion; each one is checked for a
  // statement it must contain.
  ASSERT_EQ(scripts.size(), 7u);
  EXPECT_EQ(scripts.back().version, kSchemaVersion);
  for (size_t i = 0; i < scripts.size(); ++i)
    EXPECT_EQ(scripts[i].version, static_cast<int>(i + 1));
  EXPECT_NE(scripts[0].sql.find("CREATE TABLE ledger"), std::string_view::npos);
  EXPECT_NE(scripts[1].sql.find("CREATE TABLE mcp_tools"), std::string_view::npos);
  EXPECT_NE(scripts[2].sql.find("CREATE TABLE schedules"), std::string_view::npos);
  EXPECT_NE(scripts[3].sql.find("CREATE INDEX ledger_kind_ts"), std::string_view::npos);
  EXPECT_NE(scripts[4].sql.find("CREATE TRIGGER ledger_session_facts"), std::string_view::npos);
  // Scripts 5 and 6 both create ledger_session_facts, so version 6 replaces the trigger that 5
  // made.
  EXPECT_NE(scripts[5].sql.find("CREATE TRIGGER ledger_session_facts"), std::string_view::npos);
  EXPECT_NE(scripts[6].sql.find("CREATE TABLE open_runs"), std::string_view::npos);
}

TEST(Migrations, NewFileGetsTheWholeSchema) {
  TempDir dir;
  auto store = open_store(dir.file("b.db"), key_from_byte('1'));
  ASSERT_TRUE(store) << store.error().message();
  sql::Connection conn = raw_connection(dir.file("b.db"));
  EXPECT_EQ(query_int(conn, "PRAGMA user_version"), 7);
  EXPECT_EQ(schema_names(conn, "table"),
            (std::vector<std::string>{"approvals", "blobs", "devices", "grants", "ledger",
                                      "mcp_tools", "memories", "memories_fts", "meta", "open_runs",
                                      "schedules", "sessions", "tool_calls"}));
  EXPECT_EQ(schema_names(conn, "index"),
            (std::vector<std::string>{"ledger_kind_ts", "ledger_session", "ledger_session_kind",
                                      "tool_calls_session"}));
  EXPECT_EQ(schema_names(conn, "trigger"),
            (std::vector<std::string>{"ledger_no_delete", "ledger_no_update", "ledger_open_runs",
                                      "ledger_session_facts", "memories_ad", "memories_ai"}));
  EXPECT_EQ(schema_names(conn, "view"), std::vector<std::string>{"ledger_run_marks"});
  // A fresh store is opened in WAL journal mode.
  EXPECT_EQ(testing::query_text(conn, "PRAGMA journal_mode"), "wal");
  expect_a_light_ledger_insert(conn);
}

TEST(Migrations, OlderVersionsGainOnlyWhatTheyLack) {
  for (int from : {1, 2, 3, 4, 5, 6}) {
    TempDir dir;
    std::string path = dir.file("b.db");
    make_version(path, from);
    sql::Connection conn = raw_connection(path);
    ASSERT_TRUE(run_migrations(conn));
    EXPECT_EQ(query_int(conn, "PRAGMA user_version"), 7);
    // Each object must exist exactly once, whatever version the file started from: later scripts
    // add what is missing and create nothing twice.
    for (const char* name :
         {"schedules", "mcp_tools", "ledger_kind_ts", "ledger_session_kind", "ledger_session_facts",
          "open_runs", "ledger_run_marks", "ledger_open_runs"})
      EXPECT_EQ(query_int(conn, "SELECT count(*) FROM sqlite_schema WHERE name = '" +
                                    std::string(name) + "'"),
                1)
          << name << " from version " << from;
    expect_a_light_ledger_insert(conn);
  }
}

// A database that 0005 left with its trigger: the trigger is replaced, the facts it kept stay, and
// the new one keeps them from then on.
TEST(Migrations, SessionFactsOfAVersion5DatabaseStayAndAreKeptOn) {
  // The store is filled and closed first, then the file is taken back to version 5 by hand and
  // reopened.
  TempDir dir;
  const std::string path = dir.file("b.db");
  std::vector<Session> before;
  std::string mine, fired;
  {
    Store store = open_store(path, key_from_byte('1')).value();
    mine = start_session(store, "mine", "/w", "ask", "p", "m").value().id;
    ASSERT_TRUE(append_blob_event(store, mine, "msg.user", kActorHuman, "content", "hello",
                                  JsonValue::object()));
    Schedule schedule = create_schedule(store, "check", "/w", 60'000).value();
    fired = fire_schedule(store, schedule, "scheduled: check", "ask", "p", "m").value()->id;
    before = list_sessions(store).value();
  }
  {
    // The trigger as version 5 made it.
    std::string_view script = migration_scripts()[4].sql;
    // The trigger text runs from its CREATE TRIGGER to the end of script 5.
    std::string_view trigger = script.substr(script.find("CREATE TRIGGER ledger_session_facts"));
    sql::Connection conn = raw_connection(path);
    forget_open_runs(conn);
    ASSERT_TRUE(conn.exec("DROP TRIGGER ledger_session_facts"));
    ASSERT_TRUE(conn.exec(std::string(trigger)));
    ASSERT_TRUE(conn.exec("PRAGMA user_version = 5"));
    // A fact no event backs: the migration keeps the facts it finds and reads no event.
    ASSERT_TRUE(conn.exec("UPDATE sessions SET last_user_seq = 1000 WHERE id = '" + mine + "'"));
  }
  Store store = open_store(path, key_from_byte('1')).value();
  sql::Connection conn = raw_connection(path);
  EXPECT_EQ(query_int(conn, "PRAGMA user_version"), 7);
  expect_a_light_ledger_insert(conn);
  for (Session& session : before)
    session.last_user_seq = session.id == mine ? 1000 : session.last_user_seq;
  EXPECT_EQ(list_sessions(store).value(), before);

  // After reopening, a new user message moves last_user_seq to its own seq. The model response
  // that follows does not move it, which is why the check below expects written.
  uint64_t written = append_blob_event(store, fired, "msg.user", kActorHuman, "content", "again",
                                       JsonValue::object())
                         .value()
                         .seq;
  ASSERT_TRUE(append_blob_event(store, fired, "model.response", "agent", "content", "ok",
                                JsonValue::object()));
  Session again = get_session(store, fired).value();
  EXPECT_TRUE(again.scheduled);
  EXPECT_EQ(again.last_user_seq, written);
  EXPECT_EQ(get_session(store, mine).value().last_user_seq, 1000u);
}

// A database of the version before the session list kept its two facts in the row: they are
// filled from its events when it is opened, and kept from then on.
TEST(Migrations, SessionFactsOfAnEarlierDatabaseComeFromItsEvents) {
  // Dropping the two columns and the trigger gives the shape version 4 had, so reopening must
  // rebuild the facts from the ledger.
  TempDir dir;
  const std::string path = dir.file("b.db");
  std::vector<Session> before;
  std::string mine, fired;
  {
    Store store = open_store(path, key_from_byte('1')).value();
    mine = start_session(store, "mine", "/w", "ask", "p", "m").value().id;
    ASSERT_TRUE(append_blob_event(store, mine, "msg.user", kActorHuman, "content", "hello",
                                  JsonValue::object()));
    ASSERT_TRUE(append_blob_event(store, mine, "model.response", "agent", "content", "hi",
                                  JsonValue::object()));
    Schedule schedule = create_schedule(store, "check", "/w", 60'000).value();
    fired = fire_schedule(store, schedule, "scheduled: check", "ask", "p", "m").value()->id;
    (void)start_session(store, "idle", "/w", "ask", "p", "m").value();
    before = list_sessions(store).value();
  }
  ASSERT_EQ(before.size(), 3u);
  {
    // What version 4 had: no columns, no trigger.
    sql::Connection conn = raw_connection(path);
    forget_open_runs(conn);
    ASSERT_TRUE(conn.exec("DROP TRIGGER ledger_session_facts"));
    ASSERT_TRUE(conn.exec("ALTER TABLE sessions DROP COLUMN scheduled"));
    ASSERT_TRUE(conn.exec("ALTER TABLE sessions DROP COLUMN last_user_seq"));
    ASSERT_TRUE(conn.exec("PRAGMA user_version = 4"));
  }
  Store store = open_store(path, key_from_byte('1')).value();
  EXPECT_EQ(list_sessions(store).value(), before);
  // Exactly one session, the one the schedule fired, comes back as scheduled, and every rebuilt
  // row equals the one read before the columns were dropped.
  int scheduled = 0;
  for (const Session& session : before) {
    scheduled += session.scheduled;
    EXPECT_GT(session.last_user_seq, 0u) << session.title;
    EXPECT_EQ(get_session(store, session.id).value(), session);
  }
  EXPECT_EQ(scheduled, 1);

  // Kept from then on as events are appended.
  uint64_t written = append_blob_event(store, fired, "msg.user", kActorHuman, "content", "again",
                                       JsonValue::object())
                         .value()
                         .seq;
  Session again = get_session(store, fired).value();
  EXPECT_TRUE(again.scheduled);
  EXPECT_EQ(again.last_user_seq, written);
}

// A ledger written before the store kept its runs without an end: the migration finds them among
// its events (a run ended, one open, one its session went on without, one begun again under its
// id, a start without a run id), and from then on the trigger keeps them, for the store's appends
// and for rows another program inserts itself; a body that is not JSON names no run, and its
// insert goes through.
TEST(Migrations, OpenRunsOfAnEarlierDatabaseComeFromItsEventsAndAreKeptOn) {
  // The expected list holds session, run id, start seq and a flag. The flag is true only for r1 of
  // s_went_on, whose session started r2 after it.
  TempDir dir;
  const std::string path = dir.file("b.db");
  const SigningKey key = key_from_byte('1');
  std::vector<UnendedRun> found;
  {
    Store store = open_store(path, key).value();
    {
      sql::Connection conn = raw_connection(path);
      // With the store still open, the open_runs table and its trigger are removed and the version
      // is set to 6. The events below are then appended with nothing tracking runs, so only the
      // migration on reopen can find them.
      forget_open_runs(conn);
      ASSERT_TRUE(conn.exec("PRAGMA user_version = 6"));
    }
    auto mark = [&](const std::string& session, const char* kind, JsonValue data) {
      return append_event(store, session, kind, kActorSystem, data).value().seq;
    };
    // A started and then ended run leaves no entry.
    mark("s_ended", "run.started", {{"run", "r1"}});
    mark("s_ended", "run.ended", {{"outcome", "done"}, {"run", "r1"}});
    found.push_back({"s_open", "r1", mark("s_open", "run.started", {{"run", "r1"}}), false});
    found.push_back({"s_went_on", "r1", mark("s_went_on", "run.started", {{"run", "r1"}}), true});
    found.push_back({"s_went_on", "r2", mark("s_went_on", "run.started", {{"run", "r2"}}), false});
    // s_again ends r1 and then resumes it, so only the resumed start is listed. The s_no_id start
    // below names no run and is not listed.
    mark("s_again", "run.started", {{"run", "r1"}});
    mark("s_again", "run.ended", {{"outcome", "done"}, {"run", "r1"}});
    found.push_back({"s_again", "r1",
                     mark("s_again", "run.started", {{"resumed", true}, {"run", "r1"}}), false});
    mark("s_no_id", "run.started", JsonValue::object());
  }
  Store store = open_store(path, key).value();
  sql::Connection conn = raw_connection(path);
  EXPECT_EQ(query_int(conn, "PRAGMA user_version"), 7);
  EXPECT_EQ(runs_without_end(store).value(), found);

  // Rows another program inserts itself: an end sealed as the store seals one, two rows whose
  // bodies are not JSON, and a start whose body is the array of its eight values.
  auto insert = [&](const std::string& session, const std::string& kind, const std::string& body,
                    const Digest& hash, const Signature& sig) {
    // Rows go in at head plus one straight through SQL, bypassing the store's append.
    uint64_t seq = ledger_head(store).value().seq + 1;
    auto stmt = conn.prepare(
        "INSERT INTO ledger(seq, ts, session_id, kind, body, hash, sig, key_id) "
        "VALUES (?,?,?,?,?,?,?,?)");
    if (!stmt) {
      ADD_FAILURE() << stmt.error().message;
      return seq;
    }
    EXPECT_TRUE(stmt->bind_u64(1, seq) && stmt->bind_int(2, 0) && stmt->bind_text(3, session) &&
                stmt->bind_text(4, kind) && stmt->bind_blob(5, std::string_view(body)) &&
                stmt->bind_blob(6, std::span<const uint8_t>(hash)) &&
                stmt->bind_blob(7, std::span<const uint8_t>(sig)) &&
                stmt->bind_text(8, key.key_id()));
    auto inserted = stmt->run();
    EXPECT_TRUE(inserted) << kind << " " << body << ": " << inserted.error().message;
    return seq;
  };
  auto unsigned_row = [&](const std::string& session, const std::string& kind,
                          const std::string& body) {
    // The body's hash is computed, but the signature is all zero.
    return insert(session, kind, body, event_hash(body), Signature{});
  };
  LedgerHead head = ledger_head(store).value();
  EventBody end;
  end.seq = head.seq + 1;
  end.session = "s_open";
  end.kind = "run.ended";
  end.actor = Actor{std::string(kActorSystem), key.key_id()};
  end.prev = head.hash;
  end.data = JsonValue{{"outcome", "interrupted"}, {"run", "r1"}};
  SealedEvent sealed = seal_event(end, key);
  // A properly sealed end for s_open's r1 takes that run off the list.
  insert("s_open", "run.ended", sealed.body, sealed.hash, sealed.sig);
  // This end body is not JSON, so it names no run and s_again's r1 stays open; the broken start
  // below adds nothing either.
  unsigned_row("s_again", "run.ended", "{not json");
  unsigned_row("s_again", "run.started", "[1, 2");
  // In the array form, the last element carries the data and names run r1, so this start is
  // listed.
  const UnendedRun array{
      "s_array", "r1",
      unsigned_row("s_array", "run.started",
                   R"([1,0,0,"s_array","run.started",{"key":"k","t":"system"},"",{"run":"r1"}])"),
      false};
  // found[0] is gone, ended by the sealed row, and the array start follows the earlier ones.
  EXPECT_EQ(runs_without_end(store).value(),
            (std::vector<UnendedRun>{found[1], found[2], found[3], array}));

  // The store's own appends.
  uint64_t began =
      append_event(store, std::string("s_new"), "run.started", kActorSystem, {{"run", "r1"}})
          .value()
          .seq;
  // This end removes found[1], and s_new is listed after the others with the seq its start
  // received.
  ASSERT_TRUE(append_event(store, std::string("s_went_on"), "run.ended", kActorSystem,
                           {{"outcome", "superseded"}, {"run", "r1"}}));
  EXPECT_EQ(runs_without_end(store).value(),
            (std::vector<UnendedRun>{found[2], found[3], array, {"s_new", "r1", began, false}}));
}

TEST(Migrations, LaterVersionRunsNothingAndNegativeIsRefused) {
  TempDir dir;
  std::string path = dir.file("b.db");
  sql::Connection conn = raw_connection(path);
  // Version 8 is above every script, so no script runs, nothing is created and the version stays
  // at 8.
  ASSERT_TRUE(conn.exec("PRAGMA user_version = 8"));
  ASSERT_TRUE(run_migrations(conn));
  EXPECT_EQ(query_int(conn, "SELECT count(*) FROM sqlite_schema"), 0);
  EXPECT_EQ(query_int(conn, "PRAGMA user_version"), 8);

  // A negative version is refused with a database error, both by run_migrations and by open_store.
  ASSERT_TRUE(conn.exec("PRAGMA user_version = -1"));
  auto refused = run_migrations(conn);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Database);
  EXPECT_EQ(refused.error().message(), "database: integer out of range");
  auto open = open_store(path, key_from_byte('1'));
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().kind(), ErrorKind::Database);
}

TEST(Migrations, FailingMigrationRollsBackAndKeepsEarlierOnes) {
  TempDir dir;
  std::string path = dir.file("b.db");
  {
    sql::Connection conn = raw_connection(path);
    // A pre-existing mcp_tools table makes script 2 fail when the store is opened.
    ASSERT_TRUE(conn.exec("CREATE TABLE mcp_tools(x)"));
  }
  auto open = open_store(path, key_from_byte('1'));
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message(), "database: table mcp_tools already exists");
  sql::Connection conn = raw_connection(path);
  // The file stays at version 1 with script 1's ledger table. Script 2 leaves nothing behind, and
  // script 3's schedules table is never created.
  EXPECT_EQ(query_int(conn, "PRAGMA user_version"), 1);
  EXPECT_EQ(query_int(conn, "SELECT count(*) FROM sqlite_schema WHERE name = 'ledger'"), 1);
  EXPECT_EQ(query_int(conn, "SELECT count(*) FROM sqlite_schema WHERE name = 'schedules'"), 0);
}

class SchemaRules : public testing::StoreTest {};

// The ledger's triggers reject both an update and a delete with the same message, and the genesis
// row is still there exactly once.
TEST_F(SchemaRules, LedgerIsAppendOnly) {
  for (const char* change :
       {"UPDATE ledger SET kind = 'x' WHERE seq = 1", "DELETE FROM ledger WHERE seq = 1"}) {
    auto result = store().read([&](sql::Connection& c) -> Result<void> {
      TRY(c.exec(change));
      return {};
    });
    ASSERT_FALSE(result) << change;
    EXPECT_EQ(result.error().message(), "database: ledger is append-only");
  }
  EXPECT_EQ(count("SELECT count(*) FROM ledger WHERE kind = 'ledger.genesis'"), 1);
}

// The memories triggers keep the full-text index in step: an insert makes the text searchable and
// a delete removes it.
TEST_F(SchemaRules, MemoriesAreIndexedAndToolCallsNeedTheirSession) {
  auto result = store().read([&](sql::Connection& c) -> Result<void> {
    TRY(c.exec(
        "INSERT INTO memories(text, source_seq, created_at) VALUES ('otters hold hands', 1, 0)"));
    EXPECT_EQ(query_int(c, "SELECT count(*) FROM memories_fts WHERE memories_fts MATCH 'otters'"),
              1);
    TRY(c.exec("DELETE FROM memories"));
    EXPECT_EQ(query_int(c, "SELECT count(*) FROM memories_fts WHERE memories_fts MATCH 'otters'"),
              0);
    return {};
  });
  ASSERT_TRUE(result) << result.error().message();
  // A tool call whose session is not in sessions is rejected by the foreign key.
  auto orphan = store().read([&](sql::Connection& c) -> Result<void> {
    TRY(c.exec(
        "INSERT INTO tool_calls(id, session_id, state, tool, args_hash, risk, intent_seq, "
        "created_at) VALUES ('call_1', 's_missing', 'proposed', 'read_file', 'h', 'read', 1, 0)"));
    return {};
  });
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message(), "database: FOREIGN KEY constraint failed");
}

}  // namespace
}  // namespace brenvik
