// The store as a user feels it, each figure beside a baseline measured in the same run:
// - an append (small data, real file, WAL, synchronous FULL) beside a raw SQLite single-row
//   insert of the same size with the same pragmas: the signing should cost little next to the
//   commit (goal: at least 0.9 of the raw rate); and beside the same append under the session
//   facts' trigger as migration 5 made it, and under no such trigger;
// - verify_ledger over 100,000 events beside (cores × OpenSSL's single-core Ed25519 verify rate)
//   (goal: at least 0.7 of it);
// - events_since for a 2,000-event session inside a 200,000-event ledger, beside the same read
//   in a ledger that holds only that session.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "bench/bench_scratch.h"
#include "bench/bench_support.h"
#include "ledger/event.h"
#include "ledger/event_kinds.h"
#include "store/append.h"
#include "store/ledger_reads.h"
#include "store/migrations.h"
#include "store/open.h"

namespace brenvik {
namespace {

using bench::bench_key;

using bench::open_fresh;
using bench::scratch;

JsonValue small_data(int64_t i) {
  JsonValue data = JsonValue::object();
  data["call"] = "call_00112233aabbccdd";
  data["i"] = i;
  return data;
}

// Fills a ledger in large transactions (the figures measured are the reads, not this).
void fill(Store& store, int64_t events,
          const std::function<std::optional<std::string>(int64_t)>& session_of) {
  constexpr int64_t kPerTransaction = 10'000;
  for (int64_t from = 0; from < events; from += kPerTransaction) {
    auto done = store.write([&](StoreTransaction& tx) -> Result<void> {
      for (int64_t i = from; i < std::min(events, from + kPerTransaction); ++i)
        TRY(append_in_transaction(tx, session_of(i), kind::kToolFinished, kActorAgent,
                                  small_data(i)));
      return {};
    });
    if (!done)
      fatal(done.error().message());
  }
}

// The baseline of an append: rows of the same size inserted by plain SQLite into a table of the
// same shape, one row per commit, with the same pragmas.
class RawInserter {
 public:
  explicit RawInserter(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr))
      fatal("raw open");
    if (sqlite3_exec(
            m_db,
            "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON;"
            "CREATE TABLE t(seq INTEGER PRIMARY KEY, ts INTEGER NOT NULL, session_id TEXT,"
            " kind TEXT NOT NULL, body BLOB NOT NULL, hash BLOB NOT NULL UNIQUE,"
            " sig BLOB NOT NULL, key_id TEXT NOT NULL);"
            "CREATE INDEX t_session ON t(session_id, seq);",
            nullptr, nullptr, nullptr) != SQLITE_OK)
      fatal(std::string("raw schema: ") + sqlite3_errmsg(m_db));
    sqlite3_busy_timeout(m_db, 10'000);
    // A body of the size the store writes for the same data.
    EventBody body;
    body.seq = 1000;
    body.ts = 1700000000000;
    body.session = "s_00112233aabbccdd";
    body.kind = kind::kToolFinished;
    body.actor = Actor{"agent", bench_key().key_id()};
    body.prev = std::string(64, 'a');
    body.data = small_data(1000);
    m_body = write_event_body(body);
    sqlite3_prepare_v2(m_db, "INSERT INTO t VALUES (?,?,?,?,?,?,?,?)", -1, &m_insert, nullptr);
  }
  ~RawInserter() {
    sqlite3_finalize(m_insert);
    sqlite3_close(m_db);
  }

  void insert() {
    ++m_seq;
    Digest hash =
        hash_parts({std::string_view(reinterpret_cast<const char*>(&m_seq), sizeof m_seq)});
    sqlite3_bind_int64(m_insert, 1, m_seq);
    sqlite3_bind_int64(m_insert, 2, 1700000000000);
    sqlite3_bind_text(m_insert, 3, "s_00112233aabbccdd", -1, SQLITE_STATIC);
    sqlite3_bind_text(m_insert, 4, kind::kToolFinished.data(),
                      static_cast<int>(kind::kToolFinished.size()), SQLITE_STATIC);
    sqlite3_bind_blob(m_insert, 5, m_body.data(), static_cast<int>(m_body.size()), SQLITE_STATIC);
    sqlite3_bind_blob(m_insert, 6, hash.data(), 32, SQLITE_TRANSIENT);
    sqlite3_bind_blob(m_insert, 7, m_sig.data(), 64, SQLITE_STATIC);
    sqlite3_bind_text(m_insert, 8, "0011223344556677", -1, SQLITE_STATIC);
    if (sqlite3_step(m_insert) != SQLITE_DONE)
      fatal(std::string("raw insert: ") + sqlite3_errmsg(m_db));
    sqlite3_reset(m_insert);
  }

 private:
  sqlite3* m_db = nullptr;
  sqlite3_stmt* m_insert = nullptr;
  std::string m_body;
  std::array<uint8_t, 64> m_sig{};
  int64_t m_seq = 0;
};

// A store whose ledger inserts run the session facts' trigger as migration 5 made it (the
// previous way), or no such trigger at all (as before the rows kept those facts).
Store open_with_facts_trigger(const std::string& name, bool former) {
  Store store = open_fresh(name);
  std::string sql = "DROP TRIGGER ledger_session_facts;";
  if (former) {
    std::string_view script;
    for (const MigrationScript& m : migration_scripts())
      script = m.name == "0005_session_facts.sql" ? m.sql : script;
    size_t at = script.find("CREATE TRIGGER ledger_session_facts");
    if (at == std::string_view::npos)
      fatal("no trigger in 0005_session_facts.sql");
    sql += script.substr(at);
  }
  bench::must(store.read([&](sql::Connection& conn) -> Result<void> {
    TRY(conn.exec(sql));
    return {};
  }));
  return store;
}

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Appends to today's store, to one with the former trigger and to one with none, and raw inserts,
// taken in turns (each first in its turn as often as the others) so that all see the same disk
// and the same load; each is timed on its own, in real time and in the processor time of the
// thread (what the kernel does for it, such as growing and trimming the heap, included).
void BM_AppendBesideRawInsert(benchmark::State& state) {
  static int run = 0;
  ++run;
  const std::string n = std::to_string(run);
  struct Way {
    std::string name;
    std::function<void(int64_t)> op;
    double seconds = 0;
    double cpu_seconds = 0;
  };
  Store store = open_fresh("append-" + n + ".db");
  Store former = open_with_facts_trigger("former-" + n + ".db", true);
  Store bare = open_with_facts_trigger("bare-" + n + ".db", false);
  RawInserter raw((scratch() / ("raw-" + n + ".db")).string());
  auto append_to = [](Store& to) {
    return [&to](int64_t i) {
      auto appended = append_event(to, std::string("s_00112233aabbccdd"), kind::kToolFinished,
                                   kActorAgent, small_data(i));
      if (!appended)
        fatal(appended.error().message());
    };
  };
  Way ways[] = {{"append", append_to(store)},
                {"former", append_to(former)},
                {"bare", append_to(bare)},
                {"raw", [&](int64_t) { raw.insert(); }}};  // the baseline, last
  constexpr int64_t kWays = std::size(ways);
  using Clock = std::chrono::steady_clock;
  int64_t i = 0;
  for (auto _ : state) {
    for (int64_t k = 0; k < kWays; ++k) {
      Way& way = ways[(i + k) % kWays];
      auto start = Clock::now();
      double cpu_start = thread_cpu_seconds();
      way.op(i);
      way.cpu_seconds += thread_cpu_seconds() - cpu_start;
      way.seconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
    ++i;
  }
  const double inserts = static_cast<double>(i) / ways[kWays - 1].seconds;
  state.counters["raw_inserts_per_s"] = inserts;
  for (const Way& way : ways) {
    const double rate = static_cast<double>(i) / way.seconds;
    std::string prefix = way.name == "append" ? "" : way.name + "_";
    if (way.name != "raw") {
      state.counters[prefix + "appends_per_s"] = rate;
      state.counters[prefix + "ratio"] = rate / inserts;
    }
    state.counters[way.name + "_cpu_ms"] = way.cpu_seconds / static_cast<double>(i) * 1e3;
  }
}
BENCHMARK(BM_AppendBesideRawInsert)->UseRealTime()->MinTime(6.0);

constexpr int64_t kVerifyEvents = 100'000;

Store& verify_store() {
  static Store store = [] {
    Store s = open_fresh("verify.db");
    fill(s, kVerifyEvents - 1, [](int64_t i) { return "s_" + std::to_string(i % 50); });
    return s;
  }();
  return store;
}

void BM_VerifyLedger100k(benchmark::State& state) {
  Store& store = verify_store();
  for (auto _ : state) {
    auto report = verify_ledger(store);
    if (!report)
      fatal(report.error().reason);
    benchmark::DoNotOptimize(report);
  }
  state.SetItemsProcessed(state.iterations() * kVerifyEvents);
}
BENCHMARK(BM_VerifyLedger100k)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The part of verify_ledger that runs on one thread under the store lock: reading the rows.
void BM_ReadLedgerRows100k(benchmark::State& state) {
  Store& store = verify_store();
  for (auto _ : state) {
    auto rows = read_ledger_rows(store);
    if (!rows)
      fatal(rows.error().message());
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_ReadLedgerRows100k)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The one-pass verification on one thread over the first 10,000 rows: its cost per event beside
// one OpenSSL verify shows what the hashing, reading and checks add to the signature check.
void BM_VerifyChainOneThread10k(benchmark::State& state) {
  auto rows = read_ledger_rows(verify_store());
  if (!rows)
    fatal(rows.error().message());
  rows->resize(10'000);
  for (auto _ : state) {
    auto report = verify_chain(*rows);
    if (!report)
      fatal(report.error().reason);
  }
  state.SetItemsProcessed(state.iterations() * 10'000);
}
BENCHMARK(BM_VerifyChainOneThread10k)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);

BENCHMARK(bench::BM_OpenSslEd25519Verify)->Name("BM_OpenSslEd25519Verify");

// A second baseline, for a machine that is busy with other work: OpenSSL's verifies run on
// every core at once, as many as verify_ledger checks.
void BM_OpenSslEd25519VerifyAllCores(benchmark::State& state) {
  SigningKey key = bench_key();
  std::array<uint8_t, 32> msg{};
  Signature sig = key.sign(as_bytes_view(msg));
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  for (auto _ : state) {
    std::vector<std::jthread> threads;
    for (unsigned t = 0; t < cores; ++t)
      threads.emplace_back([&] {
        EVP_PKEY* pkey =
            EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.public_key().data(), 32);
        for (int64_t i = 0; i < kVerifyEvents / cores; ++i) {
          EVP_MD_CTX* ctx = EVP_MD_CTX_new();
          EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey);
          benchmark::DoNotOptimize(
              EVP_DigestVerify(ctx, sig.data(), sig.size(), msg.data(), msg.size()));
          EVP_MD_CTX_free(ctx);
        }
        EVP_PKEY_free(pkey);
      });
  }
  state.SetItemsProcessed(state.iterations() * kVerifyEvents);
}
BENCHMARK(BM_OpenSslEd25519VerifyAllCores)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

constexpr int64_t kSessionEvents = 2'000;

Store& since_store() {
  static Store store = [] {
    Store s = open_fresh("since.db");
    // Every 100th event belongs to the session read; the rest are spread over 500 others.
    fill(s, 200'000 - 1, [](int64_t i) {
      return i % 100 == 0 ? std::string("s_target") : "s_" + std::to_string(i % 500);
    });
    return s;
  }();
  return store;
}

void BM_EventsSinceSessionIn200k(benchmark::State& state) {
  Store& store = since_store();
  for (auto _ : state) {
    auto events = events_since(store, std::string("s_target"), 0);
    if (!events || events->size() != kSessionEvents)
      fatal("events_since");
    benchmark::DoNotOptimize(events);
  }
  state.SetItemsProcessed(state.iterations() * kSessionEvents);
}
BENCHMARK(BM_EventsSinceSessionIn200k)->UseRealTime()->Unit(benchmark::kMillisecond);

// For comparison: the rows alone (no body read) of the one statement that takes a NULL session
// as "every event", which SQLite answers by walking the whole ledger.
void BM_SingleStatementScanIn200k(benchmark::State& state) {
  since_store();
  auto conn = sql::Connection::open((scratch() / "since.db").string(), SQLITE_OPEN_READONLY);
  if (!conn)
    fatal("scan open");
  auto stmt = conn->prepare(
      "SELECT seq, body, hash FROM ledger WHERE seq > ?1 AND (?2 IS NULL OR session_id = ?2) "
      "ORDER BY seq");
  if (!stmt)
    fatal(stmt.error().message);
  for (auto _ : state) {
    stmt->reset();
    (void)stmt->bind_int(1, 0);
    (void)stmt->bind_text(2, "s_target");
    int64_t rows = 0;
    while (*stmt->step())
      ++rows;
    if (rows != kSessionEvents)
      fatal("scan");
  }
}
BENCHMARK(BM_SingleStatementScanIn200k)->UseRealTime()->Unit(benchmark::kMillisecond);

// The baseline: the same session read from a ledger that holds nothing else.
void BM_EventsSinceSessionAlone(benchmark::State& state) {
  static Store store = [] {
    Store s = open_fresh("alone.db");
    fill(s, kSessionEvents, [](int64_t) { return std::string("s_target"); });
    return s;
  }();
  for (auto _ : state) {
    auto events = events_since(store, std::string("s_target"), 0);
    if (!events || events->size() != kSessionEvents)
      fatal("events_since");
    benchmark::DoNotOptimize(events);
  }
  state.SetItemsProcessed(state.iterations() * kSessionEvents);
}
BENCHMARK(BM_EventsSinceSessionAlone)->UseRealTime()->Unit(benchmark::kMillisecond);

// The figures against the baselines measured in the same run.
void print_summary(const bench::BaselineReporter& r) {
  std::printf("Figures against baselines measured in this run:\n");
  if (auto ratio = r.counter("BM_AppendBesideRawInsert", "ratio")) {
    auto figure = [&](const std::string& counter) {
      return r.counter("BM_AppendBesideRawInsert", counter).value_or(0);
    };
    std::printf(
        "append:        %.0f events/s beside %.0f raw inserts/s: %.2f of the raw rate "
        "(goal 0.90); %.2f ms of processor time an append, %.2f ms a raw insert\n",
        figure("appends_per_s"), figure("raw_inserts_per_s"), *ratio, figure("append_cpu_ms"),
        figure("raw_cpu_ms"));
    std::printf(
        "               the previous way, migration 5's trigger: %.0f events/s, %.2f of the raw "
        "rate, %.2f ms an append\n",
        figure("former_appends_per_s"), figure("former_ratio"), figure("former_cpu_ms"));
    std::printf(
        "               no trigger, as before the rows kept the facts: %.0f events/s, %.2f of "
        "the raw rate, %.2f ms an append\n",
        figure("bare_appends_per_s"), figure("bare_ratio"), figure("bare_cpu_ms"));
  }
  auto verify = r.seconds("BM_VerifyLedger100k");
  auto single = r.seconds("BM_OpenSslEd25519Verify");
  if (verify && single) {
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    double rate = kVerifyEvents / *verify;
    double all_cores = cores / *single;
    std::printf(
        "verify_ledger: %.0f events/s beside %u cores x %.0f verifies/s = %.0f: %.2f of "
        "it (goal 0.70)\n",
        rate, cores, 1 / *single, all_cores, rate / all_cores);
    if (auto together = r.seconds("BM_OpenSslEd25519VerifyAllCores"))
      std::printf(
          "               and %.2f of OpenSSL's verifies run on all cores at once in "
          "this run (%.0f/s)\n",
          rate / (kVerifyEvents / *together), kVerifyEvents / *together);
    if (auto one = r.seconds("BM_VerifyChainOneThread10k"))
      std::printf("               on one thread: %.1f us an event, %.2fx one OpenSSL verify\n",
                  *one / 10'000 * 1e6, *one / 10'000 / *single);
    if (auto reading = r.seconds("BM_ReadLedgerRows100k"))
      std::printf("               of its %.0f ms, reading the rows takes %.0f ms\n", *verify * 1e3,
                  *reading * 1e3);
  }
  auto in_big = r.seconds("BM_EventsSinceSessionIn200k");
  auto alone = r.seconds("BM_EventsSinceSessionAlone");
  if (in_big && alone)
    std::printf(
        "events_since:  2,000 of 200,000 events in %.2f ms, %.2fx the time of the "
        "same session read alone (%.2f ms)\n",
        *in_big * 1e3, *in_big / *alone, *alone * 1e3);
  auto scan = r.seconds("BM_SingleStatementScanIn200k");
  if (in_big && scan)
    std::printf(
        "               the single statement's walk of the ledger (rows only) takes "
        "%.2f ms, %.2fx the indexed read\n",
        *scan * 1e3, *scan / *in_big);
}

}  // namespace
}  // namespace brenvik

int main(int argc, char** argv) {
  brenvik::bench::ScratchCleanup cleanup;
  return brenvik::bench::run_benchmarks(argc, argv, brenvik::print_summary);
}
