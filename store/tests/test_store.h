#pragma once

// Helpers for the store's tests: a temporary folder removed at the end, fixed keys, and raw
// access to a database file beside the store.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "ledger/keys.h"
#include "store/open.h"
#include "store/sqlite.h"

namespace brenvik::testing {

inline SigningKey key_from_byte(char digit) {
  auto key = parse_signing_key(std::string(64, digit));
  if (!key)
    fatal("test key");
  return *key;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "brenvik-store-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
      fatal("mkdtemp");
    m_path = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string file(const std::string& name) const { return (m_path / name).string(); }
  const std::filesystem::path& path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

// A second, plain connection to the file, for looking at (or tampering with) what the store wrote.
inline sql::Connection raw_connection(const std::string& path) {
  auto conn = sql::Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!conn)
    fatal("raw connection: " + conn.error().message);
  if (!conn->set_busy_timeout(10'000))
    fatal("busy timeout");
  return std::move(*conn);
}

inline int64_t query_int(sql::Connection& conn, const std::string& sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt || !stmt->step_row())
    fatal("query_int: " + sql);
  return stmt->column_int(0);
}

inline std::string query_text(sql::Connection& conn, const std::string& sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt || !stmt->step_row())
    fatal("query_text: " + sql);
  return stmt->column_text(0);
}

// Opens a store on a fresh file in the folder.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { open_fresh(); }

  // Opens a store on a new file of the folder in place of the current one.
  void open_fresh() {
    m_store.reset();
    m_path = m_dir.file("brenvik-" + std::to_string(++m_files) + ".db");
    auto store = open_store(m_path, key_from_byte('1'));
    ASSERT_TRUE(store) << store.error().message();
    m_store.emplace(std::move(*store));
  }

  Store& store() { return *m_store; }
  int64_t count(const std::string& sql) {
    return m_store->read([&](sql::Connection& c) -> Result<int64_t> { return query_int(c, sql); })
        .value();
  }

  TempDir m_dir;
  std::string m_path;
  std::optional<Store> m_store;
  int m_files = 0;
};

// A store test that also lays files out by hand and reads them back.
class StoreFilesTest : public StoreTest {
 protected:
  static void write(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << content;
  }

  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

}  // namespace brenvik::testing
