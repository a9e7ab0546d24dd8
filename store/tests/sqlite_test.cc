/*
 * Tests the SQLite wrapper: opening a Connection, exec, prepared and cached statements, typed
 * binding and column reads, error text, and Transaction. Each test gets a fresh database file in a
 * TempDir holding the table t(a INTEGER, b TEXT, c BLOB). Parameters bind by 1-based index and
 * columns read by 0-based index. A statement is either run or stepped. Transaction::begin opens a
 * transaction that rolls back unless commit succeeds, including when commit itself fails.
 */
#include "store/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "store/tests/test_store.h"

namespace brenvik::sql {
namespace {

using brenvik::testing::TempDir;

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = Connection::open(m_dir.file("t.db"), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(conn) << conn.error().message;
    m_conn = std::move(*conn);
    ASSERT_TRUE(m_conn.exec("CREATE TABLE t(a INTEGER, b TEXT, c BLOB)"));
  }
  int64_t rows() { return testing::query_int(m_conn, "SELECT count(*) FROM t"); }

  TempDir m_dir;
  Connection m_conn;
};

TEST_F(SqliteTest, BindsAndReadsEveryType) {
  auto insert = m_conn.prepare("INSERT INTO t VALUES (?,?,?)");
  ASSERT_TRUE(insert);
  ASSERT_TRUE(insert->bind_int(1, -7));
  // The explicit length keeps the embedded NUL, and all three bytes are read back.
  ASSERT_TRUE(insert->bind_text(2, std::string_view("x\0y", 3)));
  // An empty view bound as a blob stays a blob of length zero.
  ASSERT_TRUE(insert->bind_blob(3, std::string_view("")));
  ASSERT_TRUE(insert->run());
  auto select = m_conn.prepare("SELECT a, b, c, typeof(c), NULL FROM t");
  ASSERT_TRUE(select);
  ASSERT_TRUE(select->step_row());
  EXPECT_EQ(select->column_int(0), -7);
  EXPECT_EQ(select->column_text(1), std::string("x\0y", 3));
  EXPECT_EQ(select->column_type(2), ColumnType::Blob);  // an empty blob is not NULL
  EXPECT_EQ(select->column_text(3), "blob");
  EXPECT_FALSE(select->column_optional_text(4));
  // column_u64 refuses the stored -7 instead of wrapping it.
  auto negative = select->column_u64(0);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().message, "integer out of range");
  // After the only row, step reports false instead of failing.
  EXPECT_FALSE(*select->step());
}

TEST_F(SqliteTest, EmptyTextIsNeverNull) {
  auto insert = m_conn.prepare("INSERT INTO t(b) VALUES (?)");
  ASSERT_TRUE(insert);
  // All three empty views, including the default one with no data pointer, must bind as '' text.
  for (std::string_view empty :
       {std::string_view(), std::string_view(""), std::string_view("x", 0)}) {
    // reset lets the same prepared statement be bound and run again.
    insert->reset();
    ASSERT_TRUE(insert->bind_text(1, empty));
    ASSERT_TRUE(insert->run());
  }
  EXPECT_EQ(testing::query_int(m_conn, "SELECT count(*) FROM t WHERE typeof(b) = 'text'"), 3);
  EXPECT_EQ(testing::query_int(m_conn, "SELECT count(*) FROM t WHERE b = ''"), 3);
}

TEST_F(SqliteTest, ErrorsCarrySqlitesOwnText) {
  auto bad = m_conn.prepare("SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "near \"SELEC\": syntax error");
  auto none = m_conn.prepare("SELECT a FROM t");
  ASSERT_TRUE(none);
  // Unlike step, step_row demands a row, and an empty table gives the kNoRows error.
  auto missing = none->step_row();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, kNoRows);
  // A path with an embedded NUL does not open.
  auto nul = Connection::open(std::string("a\0b", 3), SQLITE_OPEN_READWRITE);
  ASSERT_FALSE(nul);
  auto big = m_conn.prepare("SELECT ?");
  // 1 << 63 is one more than INT64_MAX, so bind_u64 refuses a value SQLite's signed integers
  // cannot hold.
  EXPECT_FALSE(big->bind_u64(1, uint64_t{1} << 63));
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  {
    // Leaving this scope without commit rolls back: autocommit is back on and the table is empty.
    auto tx = Transaction::begin(m_conn, "BEGIN IMMEDIATE");
    ASSERT_TRUE(tx);
    ASSERT_TRUE(m_conn.exec("INSERT INTO t(a) VALUES (1)"));
    EXPECT_FALSE(m_conn.autocommit());
  }
  EXPECT_TRUE(m_conn.autocommit());
  EXPECT_EQ(rows(), 0);
  {
    auto tx = Transaction::begin(m_conn, "BEGIN IMMEDIATE");
    ASSERT_TRUE(m_conn.exec("INSERT INTO t(a) VALUES (1)"));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(rows(), 1);
  // A COMMIT that fails (a deferred foreign key is still broken) leaves nothing open.
  ASSERT_TRUE(
      m_conn.exec("PRAGMA foreign_keys = ON; CREATE TABLE p(id PRIMARY KEY);"
                  "CREATE TABLE c(p REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)"));
  {
    auto tx = Transaction::begin(m_conn, "BEGIN IMMEDIATE");
    ASSERT_TRUE(m_conn.exec("INSERT INTO c VALUES (5)"));
    EXPECT_FALSE(tx->commit());
    // The failed commit also rolled back rather than leaving the transaction open, so the insert
    // into c is gone.
    EXPECT_TRUE(m_conn.autocommit());
  }
  EXPECT_EQ(testing::query_int(m_conn, "SELECT count(*) FROM c"), 0);
}

TEST_F(SqliteTest, CachedStatementsAreResetAndMayNest) {
  for (int i = 0; i < 3; ++i) {
    // Each loop borrows the cached statement again and gets it reset, so binding and running work
    // without an explicit reset.
    auto insert = m_conn.cached("INSERT INTO t(a) VALUES (?)");
    ASSERT_TRUE(insert);
    ASSERT_TRUE(insert->bind_int(1, i));
    ASSERT_TRUE(insert->run());
  }
  auto outer = m_conn.cached("SELECT a FROM t ORDER BY a");
  ASSERT_TRUE(outer->step_row());
  auto inner = m_conn.cached("SELECT a FROM t ORDER BY a");  // borrowed twice: a fresh one
  // The outer statement is still borrowed, so the inner one has its own cursor. It starts at row 0
  // while outer moves on to row 1.
  ASSERT_TRUE(inner->step_row());
  ASSERT_TRUE(outer->step_row());
  EXPECT_EQ(outer->column_int(0), 1);
  EXPECT_EQ(inner->column_int(0), 0);
  EXPECT_EQ(rows(), 3);
}

}  // namespace
}  // namespace brenvik::sql
