#include "store/open.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "base/hex.h"
#include "ledger/event.h"
#include "store/append.h"
#include "store/migrations.h"
#include "store/tests/test_store.h"

namespace brenvik {
namespace {

using testing::key_from_byte;
using testing::query_int;
using testing::query_text;
using testing::raw_connection;
using testing::TempDir;

int64_t events(const std::string& path) {
  sql::Connection conn = raw_connection(path);
  return query_int(conn, "SELECT count(*) FROM ledger");
}

void exec(const std::string& path, const std::string& sql) {
  sql::Connection conn = raw_connection(path);
  ASSERT_TRUE(conn.exec(sql)) << sql;
}

TEST(OpenStore, NewFileGetsItsGenesisAndIsOwnerOnly) {
  TempDir dir;
  std::string path = dir.file("brenvik.db");
  mode_t old_mask = ::umask(0);
  SigningKey key = key_from_byte('2');
  auto store = open_store(path, key);
  ASSERT_TRUE(store) << store.error().message();
  // One append so that the -wal and -shm files surely exist.
  ASSERT_TRUE(append_event(*store, std::nullopt, "x", kActorSystem, JsonValue::object()));
  ::umask(old_mask);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    struct stat st {};
    ASSERT_EQ(::stat((path + suffix).c_str(), &st), 0) << suffix;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
  }

  sql::Connection conn = raw_connection(path);
  EXPECT_EQ(query_int(conn, "PRAGMA user_version"), 7);
  EXPECT_EQ(query_text(conn, "SELECT kind FROM ledger WHERE seq = 1"), "ledger.genesis");
  EXPECT_EQ(query_int(conn, "SELECT session_id IS NULL FROM ledger WHERE seq = 1"), 1);
  EXPECT_EQ(query_text(conn, "SELECT key_id FROM ledger WHERE seq = 1"), key.key_id());
  EventBody genesis =
      read_event_body(query_text(conn, "SELECT body FROM ledger WHERE seq = 1")).value();
  EXPECT_EQ(genesis.actor, (Actor{"system", key.key_id()}));
  EXPECT_EQ(genesis.prev, std::string(64, '0'));
  EXPECT_EQ(to_json_text(genesis.data),
            R"({"alg":"ed25519","pubkey":")" + to_hex(key.public_key()) + R"("})");
  EXPECT_EQ(query_int(conn, "SELECT count(*) FROM meta"), 0);
}

// A file made whole for a rename: owner-only, its genesis committed in rollback journaling with no
// journal left beside it, never over an existing file; open_store takes it as it is.
TEST(OpenStore, AFileMadeForARenameHoldsItsGenesisAlone) {
  TempDir dir;
  std::string path = dir.file("made.db");
  SigningKey key = key_from_byte('3');
  bool inside = false;
  ASSERT_TRUE(create_store_file(path, key, [&] {
    inside = true;
    EXPECT_TRUE(std::filesystem::exists(path + "-journal"));
  }));
  EXPECT_TRUE(inside);
  for (const char* suffix : {"-journal", "-wal", "-shm"})
    EXPECT_FALSE(std::filesystem::exists(path + suffix)) << suffix;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    sql::Connection conn = raw_connection(path);
    EXPECT_EQ(query_text(conn, "PRAGMA journal_mode"), "delete");
    EXPECT_EQ(query_int(conn, "PRAGMA user_version"), 7);
    EXPECT_EQ(query_text(conn, "SELECT kind FROM ledger WHERE seq = 1"), "ledger.genesis");
  }
  const auto size = std::filesystem::file_size(path);
  auto again = create_store_file(path, key);
  ASSERT_FALSE(again);
  EXPECT_EQ(std::filesystem::file_size(path), size);

  auto store = open_store(path, key);
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ(events(path), 1);
  sql::Connection conn = raw_connection(path);
  EXPECT_EQ(query_text(conn, "PRAGMA journal_mode"), "wal");
  EXPECT_FALSE(open_store(path, key_from_byte('4')));
}

TEST(OpenStore, ExistingLooseFilesAreMadeOwnerOnly) {
  TempDir dir;
  std::string path = dir.file("brenvik.db");
  // Files left group- and world-readable, the -wal and -shm of a connection still open among them.
  sql::Connection other = raw_connection(path);
  ASSERT_TRUE(other.exec("PRAGMA journal_mode = WAL; CREATE TABLE t(x); INSERT INTO t VALUES (1)"));
  for (const char* suffix : {"", "-wal", "-shm"})
    ASSERT_EQ(::chmod((path + suffix).c_str(), 0644), 0) << suffix;
  ASSERT_TRUE(open_store(path, key_from_byte('1')));
  for (const char* suffix : {"", "-wal", "-shm"}) {
    struct stat st {};
    ASSERT_EQ(::stat((path + suffix).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
  }
  // The other connection still works: opening did not drop its locks.
  EXPECT_TRUE(other.exec("INSERT INTO t VALUES (2)"));
  EXPECT_EQ(query_int(other, "SELECT count(*) FROM t"), 2);
}

TEST(OpenStore, ReopeningWithTheSameKeyWritesNothing) {
  TempDir dir;
  std::string path = dir.file("brenvik.db");
  ASSERT_TRUE(open_store(path, key_from_byte('1')));
  auto again = open_store(path, key_from_byte('1'));
  ASSERT_TRUE(again);
  EXPECT_EQ(events(path), 1);
  ASSERT_TRUE(append_event(*again, std::nullopt, "x", kActorSystem, JsonValue::object()));
  EXPECT_EQ(events(path), 2);
}

TEST(OpenStore, AnotherKeyIsRefusedAfterTheMigrations) {
  TempDir dir;
  std::string path = dir.file("brenvik.db");
  ASSERT_TRUE(open_store(path, key_from_byte('1')));
  // Back to version 1: the later tables go and the version says so.
  exec(path,
       "DROP TABLE mcp_tools; DROP TABLE schedules; DROP INDEX ledger_kind_ts; "
       "DROP INDEX ledger_session_kind; DROP TRIGGER ledger_session_facts; "
       "DROP TRIGGER ledger_open_runs; DROP VIEW ledger_run_marks; DROP TABLE open_runs; "
       "ALTER TABLE sessions DROP COLUMN scheduled; ALTER TABLE sessions DROP COLUMN "
       "last_user_seq; PRAGMA user_version = 1");
  auto refused = open_store(path, key_from_byte('2'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::WrongKey);
  EXPECT_EQ(refused.error().message(), "this database was written by another device key");
  EXPECT_EQ(events(path), 1);
  sql::Connection conn = raw_connection(path);
  EXPECT_EQ(query_int(conn, "PRAGMA user_version"), 7);
}

TEST(OpenStore, MetaWriterKeyDecides) {
  SigningKey mine = key_from_byte('1');
  SigningKey other = key_from_byte('2');
  {
    // Event 1 by this device, but the meta value names another key.
    TempDir dir;
    std::string path = dir.file("b.db");
    ASSERT_TRUE(open_store(path, mine));
    exec(path, "INSERT INTO meta VALUES ('writer_key', '" + other.key_id() + "')");
    auto refused = open_store(path, mine);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::WrongKey);
  }
  {
    // Event 1 by another key, the meta value names this device.
    TempDir dir;
    std::string path = dir.file("b.db");
    ASSERT_TRUE(open_store(path, other));
    exec(path, "INSERT INTO meta VALUES ('writer_key', '" + mine.key_id() + "')");
    auto opened = open_store(path, mine);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(events(path), 1);
  }
  {
    // An empty ledger whose meta value names this device gets no genesis.
    TempDir dir;
    std::string path = dir.file("b.db");
    {
      sql::Connection conn = raw_connection(path);
      ASSERT_TRUE(run_migrations(conn));
    }
    exec(path, "INSERT INTO meta VALUES ('writer_key', '" + mine.key_id() + "')");
    ASSERT_TRUE(open_store(path, mine));
    EXPECT_EQ(events(path), 0);
  }
}

TEST(OpenStore, LaterVersionOpensUnchangedAndStillChecksTheWriter) {
  TempDir dir;
  std::string path = dir.file("b.db");
  ASSERT_TRUE(open_store(path, key_from_byte('1')));
  exec(path, "PRAGMA user_version = 8");
  ASSERT_TRUE(open_store(path, key_from_byte('1')));
  auto refused = open_store(path, key_from_byte('2'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::WrongKey);
  sql::Connection conn = raw_connection(path);
  EXPECT_EQ(query_int(conn, "PRAGMA user_version"), 8);
}

TEST(OpenStore, PathsAreNeverReadAsUris) {
  TempDir dir;
  char cwd[4096];
  ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  auto store = open_store("file:memdb?mode=memory", key_from_byte('1'));
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "file:memdb?mode=memory"));

  auto nul = open_store(std::string("a\0b", 3), key_from_byte('1'));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind(), ErrorKind::Database);
  auto missing = open_store(dir.file("no/such/folder/b.db"), key_from_byte('1'));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "database: unable to open database file");
}

// The events a database file holds; none when it does not even hold the ledger's table.
int64_t events_or_none(const std::string& path) {
  sql::Connection conn = raw_connection(path);
  auto stmt = conn.prepare("SELECT count(*) FROM ledger");
  if (!stmt || !stmt->step_row())
    return 0;
  return stmt->column_int(0);
}

// Closed, the store leaves every committed event in the database file itself, so that a copy of
// that file alone holds the whole record, whether or not another connection still has the file
// open; from then on every operation of every copy fails and writes nothing.
TEST(CloseStore, TheFileAloneThenHoldsEveryEvent) {
  for (bool another_open : {false, true}) {
    SCOPED_TRACE(another_open ? "another connection open" : "the only connection");
    TempDir dir;
    const std::string path = dir.file("brenvik.db");
    auto store = open_store(path, key_from_byte('1'));
    ASSERT_TRUE(store) << store.error().message();
    std::optional<sql::Connection> other;
    if (another_open)
      other.emplace(raw_connection(path));
    for (int i = 0; i < 40; ++i)
      ASSERT_TRUE(append_event(*store, std::nullopt, "x", kActorSystem, JsonValue{{"i", i}}));
    const int64_t recorded = events(path);
    ASSERT_EQ(recorded, 41);  // the genesis event and ours
    // Until then they are in the -wal: a copy of the database file alone lacks them.
    std::filesystem::create_directories(dir.path() / "before");
    std::filesystem::copy_file(path, dir.file("before/brenvik.db"));
    EXPECT_LT(events_or_none(dir.file("before/brenvik.db")), recorded);

    Store copy = *store;
    ASSERT_TRUE(copy.close());
    std::filesystem::create_directories(dir.path() / "backup");
    std::filesystem::copy_file(path, dir.file("backup/brenvik.db"));
    EXPECT_EQ(events(dir.file("backup/brenvik.db")), recorded);
    // The last connection gone, SQLite removes the -wal too.
    if (!another_open) {
      EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
    }

    auto append = append_event(*store, std::nullopt, "x", kActorSystem, JsonValue::object());
    ASSERT_FALSE(append);
    EXPECT_EQ(append.error().message(), "database: the store is closed");
    EXPECT_EQ(append.error().kind(), ErrorKind::Database);
    auto read =
        store->read([](sql::Connection& c) -> Result<int64_t> { return query_int(c, "SELECT 1"); });
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "database: the store is closed");
    EXPECT_TRUE(store->close());
    other.reset();
    EXPECT_EQ(events(path), recorded);
  }
}

}  // namespace
}  // namespace brenvik
