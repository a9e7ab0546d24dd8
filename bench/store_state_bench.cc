// The store's state reads that a user waits on: the memory search over 100,000 notes and the
// list of pending approvals among 10,000. Each is printed beside a baseline run in the same
// process: the same SQL statement stepped through the bare SQLite C API, without the store's
// lock, decoding and records.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/id.h"
#include "bench/bench_support.h"
#include "store/approvals.h"
#include "store/memories.h"
#include "store/open.h"

namespace brenvik {
namespace {

// Rows fill writes into memories; the search benchmark asks for 10 of them.
constexpr int kMemories = 100'000;
// fill writes twice this many approvals, alternating pending and decided, so exactly this many are
// pending; BM_PendingApprovals stops the run unless the count matches.
constexpr int kApprovals = 10'000;
// Several of its words (rebase, release, branch, main, the) are in fill's vocabulary, which gives
// the search enough hits to return its full ten.
constexpr const char* kQuery = "how do I rebase the release branch onto main?";

// Accepts SQLITE_OK, SQLITE_DONE and SQLITE_ROW so one helper serves prepare, exec and step; any
// other code ends the run through fatal with the connection's error message.
void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    fatal(std::string(what) + ": " + sqlite3_errmsg(db));
}

// One database with the memories and approvals written straight into their tables in one
// transaction each (the events that would normally go with them play no part in these reads).
class Fixture {
 public:
  Fixture() {
    // mkdtemp replaces the trailing XXXXXX in place, so the pattern string becomes the directory's
    // path.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "brenvik-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
      fatal("mkdtemp");
    m_dir = pattern;
    std::string path = (m_dir / "brenvik.db").string();
    // A fixed 64-character key string; the parse result is dereferenced without a check.
    auto key = parse_signing_key(std::string(64, '7'));
    auto store = open_store(path, *key);
    if (!store)
      fatal(store.error().message());
    m_store.emplace(std::move(*store));
    // A second connection to the same file, used by fill and by the baselines so they skip the
    // store's layer.
    check(sqlite3_open(path.c_str(), &m_raw), m_raw, "open");
    fill();
  }
  // Closes the raw handle, then the store, then removes the directory; the error_code overload
  // keeps a failed removal from throwing.
  ~Fixture() {
    sqlite3_close(m_raw);
    m_store.reset();
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }

  Store& store() { return *m_store; }
  sqlite3* raw() { return m_raw; }

 private:
  // The generator is seeded with 7, so every run writes the same text. The vocabulary holds 5,000
  // synthetic words plus 7 real ones, 5,007 in all, and each memory is 12 picks, each followed by
  // a space. So a given pick is "rebase" with odds of 1 in 5,007.
  void fill() {
    std::mt19937 rng(7);
    std::vector<std::string> vocabulary;
    for (int i = 0; i < 5000; ++i)
      vocabulary.push_back("w" + std::to_string(i));
    for (const char* word : {"rebase", "release", "branch", "main", "deploy", "key", "the"})
      vocabulary.push_back(word);
    std::uniform_int_distribution<size_t> pick(0, vocabulary.size() - 1);
    // BEGIN and COMMIT wrap all 120,000 inserts in one transaction rather than one per row.
    check(sqlite3_exec(m_raw, "BEGIN", nullptr, nullptr, nullptr), m_raw, "begin");
    sqlite3_stmt* insert = nullptr;
    check(sqlite3_prepare_v2(m_raw,
                             "INSERT INTO memories(text, source_seq, created_at) VALUES (?,1,1)",
                             -1, &insert, nullptr),
          m_raw, "prepare");
    for (int i = 0; i < kMemories; ++i) {
      std::string text;
      for (int w = 0; w < 12; ++w)
        text += vocabulary[pick(rng)] + " ";
      // SQLITE_TRANSIENT makes SQLite copy the text, since the string is rebuilt on the next pass.
      sqlite3_bind_text(insert, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
      check(sqlite3_step(insert), m_raw, "insert memory");
      // Reset lets the one prepared insert be stepped again; the new bind replaces the old value.
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    check(sqlite3_prepare_v2(m_raw,
                             "INSERT INTO approvals(request_hash, call_id, session_id, "
                             "request_json, display_json, state, expires_at, created_at) "
                             "VALUES (?,?,?,?,?,?,?,?)",
                             -1, &insert, nullptr),
          m_raw, "prepare");
    // 20,000 rows; even i are pending, giving the 10,000 the list must return.
    for (int i = 0; i < 2 * kApprovals; ++i) {
      // Each request gets expires_at 1,700,000,900,000 + i and a fresh new_id value.
      ApprovalRequest r{
          "call_" + std::to_string(i), "s_0011223344556677",         "write_file",
          std::string(64, 'a'),        "write_reversible",           new_id("n"),
          1'700'000'900'000 + i,       static_cast<uint64_t>(i + 1), std::string(64, 'b')};
      std::string json = r.to_json();
      std::string hash = hash_approval_request(r);
      std::string display = R"({"title":"Write a file","path":"/home/u/w/src/main.cc"})";
      // Half of them decided, so the list has to pick the pending ones out.
      const char* state = i % 2 == 0 ? "pending" : "approve";
      sqlite3_bind_text(insert, 1, hash.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 2, r.call_id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 3, r.session.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 4, json.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 5, display.c_str(), -1, SQLITE_TRANSIENT);
      // SQLITE_STATIC is enough here because state points at a string literal.
      sqlite3_bind_text(insert, 6, state, -1, SQLITE_STATIC);
      sqlite3_bind_int64(insert, 7, r.expires_at);
      // created_at rises with i, so ORDER BY created_at returns the pending rows in insertion
      // order.
      sqlite3_bind_int64(insert, 8, 1'700'000'000'000 + i);
      check(sqlite3_step(insert), m_raw, "insert approval");
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    check(sqlite3_exec(m_raw, "COMMIT", nullptr, nullptr, nullptr), m_raw, "commit");
  }

  std::filesystem::path m_dir;
  // Optional so the destructor can close the store before deleting its directory.
  std::optional<Store> m_store;
  sqlite3* m_raw = nullptr;
};

// A function-local static: built by the first benchmark that calls it, shared by all, destroyed at
// exit.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Steps a prepared statement to its end, touching every column of every row.
void step_all(sqlite3_stmt* stmt, int columns) {
  // Steps until sqlite3_step returns anything but SQLITE_ROW. The reset lets the next iteration
  // rerun the statement with the same bindings.
  while (sqlite3_step(stmt) == SQLITE_ROW)
    for (int c = 0; c < columns; ++c)
      benchmark::DoNotOptimize(sqlite3_column_text(stmt, c));
  sqlite3_reset(stmt);
}

void BM_SearchMemories(benchmark::State& state) {
  Store& store = fixture().store();
  for (auto _ : state) {
    // Fails the run on an error or on fewer than 10 results, so a broken search cannot look fast.
    auto found = search_memories(store, kQuery, 10);
    if (!found || found->size() != 10)
      fatal("search found too little");
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_SearchMemories)->Unit(benchmark::kMicrosecond);

void BM_BaselineSqliteMatch(benchmark::State& state) {
  sqlite3* db = fixture().raw();
  sqlite3_stmt* stmt = nullptr;
  // Prepared and bound once outside the timed loop, so only stepping and reading columns are
  // measured.
  check(sqlite3_prepare_v2(db,
                           "SELECT m.id, m.text, m.source_seq, m.created_at FROM memories_fts f "
                           "JOIN memories m ON m.id = f.rowid WHERE memories_fts MATCH ? "
                           "ORDER BY rank LIMIT 10",
                           -1, &stmt, nullptr),
        db, "prepare");
  // Builds the MATCH expression from the same query text the store's search receives.
  std::string match = memory_match_query(kQuery);
  sqlite3_bind_text(stmt, 1, match.c_str(), -1, SQLITE_TRANSIENT);
  for (auto _ : state)
    step_all(stmt, 4);
  sqlite3_finalize(stmt);
}
BENCHMARK(BM_BaselineSqliteMatch)->Unit(benchmark::kMicrosecond);

void BM_PendingApprovals(benchmark::State& state) {
  Store& store = fixture().store();
  for (auto _ : state) {
    auto pending = pending_approvals(store);
    if (!pending || pending->size() != kApprovals)
      fatal("pending approvals: wrong count");
    benchmark::DoNotOptimize(pending);
  }
}
BENCHMARK(BM_PendingApprovals)->Unit(benchmark::kMillisecond);

void BM_BaselineSqlitePending(benchmark::State& state) {
  sqlite3* db = fixture().raw();
  sqlite3_stmt* stmt = nullptr;
  // The same columns and filter the pending list reads, seven in all, matching step_all's count.
  check(sqlite3_prepare_v2(db,
                           "SELECT request_hash, call_id, session_id, request_json, "
                           "display_json, state, expires_at FROM approvals "
                           "WHERE state = 'pending' ORDER BY created_at",
                           -1, &stmt, nullptr),
        db, "prepare");
  for (auto _ : state)
    step_all(stmt, 7);
  sqlite3_finalize(stmt);
}
BENCHMARK(BM_BaselineSqlitePending)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brenvik

int main(int argc, char** argv) {
  // After the runs, prints each store read as a ratio to its bare SQLite baseline.
  return brenvik::bench::run_benchmarks(argc, argv, [](const auto& r) {
    std::printf("Against the bare SQLite statement in this run:\n");
    r.print_ratio("BM_SearchMemories", "BM_BaselineSqliteMatch");
    r.print_ratio("BM_PendingApprovals", "BM_BaselineSqlitePending");
  });
}
