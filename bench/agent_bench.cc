// A session run as a user feels it, each figure beside a baseline measured in the same run:
// - load_conversation of a 10,000-event session (messages, 2 KB answers, four events a tool
//   call) inside a 200,000-event ledger, beside a bare SQLite read of the same rows through the
//   session index and of their blobs (goal: at most 2x);
// - run_user_message up to the first streamed fragment (the mock without pauses, a new session,
//   10,000 earlier events), beside the two appends the run must commit first (goal: at most
//   5 ms more at the median); and the same with three spending limits in force among them;
// - check_turn_limits in a 200,000-event ledger (500 sessions, a fifth of the events model calls
//   over 30 days, three limits), beside one bare SQLite read of every ledger row (goal: at most
//   2x).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "base/id.h"
#include "bench/bench_scratch.h"
#include "bench/bench_support.h"
#include "core/agent/conversation.h"
#include "core/agent/limits.h"
#include "core/agent/run.h"
#include "core/providers/mock.h"
#include "store/append.h"
#include "store/open.h"
#include "store/sessions.h"

namespace brenvik {
namespace {

using Clock = std::chrono::steady_clock;

using bench::must;
using bench::open_fresh;
using bench::scratch;

constexpr int64_t kLedgerEvents = 200'000;
constexpr int64_t kSessionEvery = 20;  // every 20th event is the session's: 10,000 of them
const std::string kSession = "s_0011223344556677";

struct ConversationLedger {
  Store store;
  std::string path;
  std::vector<std::string> blob_hashes;  // of the session's events, in order
};

// One step of the session's six-event cycle: a message, an answer with a tool call, then the
// call's proposal, decision, start and result.
void session_event(StoreTransaction& tx, int64_t n, std::vector<std::string>& hashes) {
  const std::string call = "call_" + std::to_string(n / 6);
  JsonValue data = JsonValue::object();
  std::string_view kind;
  std::optional<std::string> blob;
  switch (n % 6) {
    case 0:
      kind = "msg.user";
      blob = "please look at file " + std::to_string(n) + " and tell me what it does";
      data["content"] = "";
      break;
    case 1:
      kind = "model.response";
      blob = serialize_parts({TextPart{std::string(2000, 'w') + std::to_string(n)},
                              ToolUsePart{call, "read_file", JsonValue{{"path", "src/a.cc"}}}});
      data["content"] = "";
      break;
    case 2:
      kind = "tool.proposed";
      data = {{"call_id", call}, {"risk", "read"}, {"tool", "read_file"}};
      break;
    case 3:
      kind = "policy.decided";
      data = {{"call_id", call}, {"decision", "allow"}, {"grant_id", "workspace-0"}};
      break;
    case 4:
      kind = "tool.started";
      data = {{"call_id", call}};
      break;
    default:
      kind = "tool.finished";
      blob = "line one of the file\nline two " + std::to_string(n);
      data = {{"call_id", call}, {"ok", true}, {"result", ""}};
      break;
  }
  if (blob) {
    std::string hash = must(insert_blob(tx, *blob));
    data[kind == "tool.finished" ? "result" : "content"] = hash;
    hashes.push_back(hash);
  }
  must(append_in_transaction(tx, kSession, kind, "agent", data));
}

ConversationLedger& conversation_ledger() {
  static ConversationLedger ledger = [] {
    ConversationLedger l{
        open_fresh("conversation.db"), (scratch() / "conversation.db").string(), {}};
    constexpr int64_t kPerTransaction = 10'000;
    int64_t session_events = 0;
    for (int64_t from = 0; from < kLedgerEvents - 1; from += kPerTransaction) {
      must(l.store.write([&](StoreTransaction& tx) -> StoreResult<void> {
        for (int64_t i = from; i < std::min(kLedgerEvents - 1, from + kPerTransaction); ++i) {
          if (i % kSessionEvery == 0)
            session_event(tx, session_events++, l.blob_hashes);
          else
            TRY(append_in_transaction(tx, "s_" + std::to_string(i % 50), "tool.finished", "agent",
                                      JsonValue{{"call_id", "call_x"}, {"i", i}}));
        }
        return {};
      }));
    }
    return l;
  }();
  return ledger;
}

void BM_LoadConversation(benchmark::State& state) {
  ConversationLedger& ledger = conversation_ledger();
  for (auto _ : state) {
    auto messages = agent::load_conversation(ledger.store, kSession);
    if (!messages)
      fatal(messages.error().message());
    benchmark::DoNotOptimize(messages);
  }
}
BENCHMARK(BM_LoadConversation)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Where load_conversation's time goes: reading the session's events alone.
void BM_EventsSinceOfTheSession(benchmark::State& state) {
  ConversationLedger& ledger = conversation_ledger();
  for (auto _ : state)
    benchmark::DoNotOptimize(must(events_since(ledger.store, kSession, 0)));
}
BENCHMARK(BM_EventsSinceOfTheSession)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The baseline: the session's rows through the index and their blobs by hash, bytes only.
void BM_BareRowsAndBlobs(benchmark::State& state) {
  ConversationLedger& ledger = conversation_ledger();
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(ledger.path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    fatal("bare open");
  sqlite3_stmt* rows = nullptr;
  sqlite3_stmt* blob = nullptr;
  sqlite3_prepare_v2(db, "SELECT seq, body, hash FROM ledger WHERE session_id = ? ORDER BY seq", -1,
                     &rows, nullptr);
  sqlite3_prepare_v2(db, "SELECT data FROM blobs WHERE hash = ?", -1, &blob, nullptr);
  for (auto _ : state) {
    size_t bytes = 0;
    sqlite3_bind_text(rows, 1, kSession.c_str(), -1, SQLITE_STATIC);
    while (sqlite3_step(rows) == SQLITE_ROW)
      bytes += static_cast<size_t>(sqlite3_column_bytes(rows, 1));
    sqlite3_reset(rows);
    for (const std::string& hash : ledger.blob_hashes) {
      sqlite3_bind_text(blob, 1, hash.c_str(), -1, SQLITE_STATIC);
      if (sqlite3_step(blob) == SQLITE_ROW)
        bytes += static_cast<size_t>(sqlite3_column_bytes(blob, 0));
      sqlite3_reset(blob);
    }
    benchmark::DoNotOptimize(bytes);
  }
  sqlite3_finalize(rows);
  sqlite3_finalize(blob);
  sqlite3_close(db);
}
BENCHMARK(BM_BareRowsAndBlobs)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

constexpr int64_t kPriorEvents = 10'000;

// The three limits of the benchmarks, none of them reached.
void set_three_limits(StoreTransaction& tx, const std::string& session) {
  must(append_in_transaction(
      tx, std::nullopt, "limit.set", "human",
      {{"scope", "day"}, {"max_cost", 1'000'000'000'000}, {"action", "warn"}}));
  must(append_in_transaction(
      tx, std::nullopt, "limit.set", "human",
      {{"scope", "session:" + session}, {"max_calls", 1'000'000'000}, {"action", "stop"}}));
  must(append_in_transaction(tx, std::nullopt, "limit.set", "human",
                             {{"scope", "schedule:sch_0011223344556677"},
                              {"max_tokens", 1'000'000'000'000},
                              {"action", "stop"}}));
}

Store make_run_store(const std::string& name, bool limits) {
  Store s = open_fresh(name);
  must(s.write([&](StoreTransaction& tx) -> StoreResult<void> {
    for (int64_t i = 1; i < kPriorEvents - (limits ? 3 : 0); ++i)
      TRY(append_in_transaction(tx, "s_" + std::to_string(i % 50), "tool.finished", "agent",
                                JsonValue{{"call_id", "call_x"}, {"i", i}}));
    if (limits)
      set_three_limits(tx, "s_1");
    return {};
  }));
  return s;
}

Store& run_store(bool limits) {
  static Store plain = make_run_store("runs.db", false);
  static Store limited = make_run_store("runs-limits.db", true);
  return limits ? limited : plain;
}

double median_ms(std::vector<double> samples) {
  if (samples.empty())
    return 0;
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// Argument 1: three limits among the earlier events.
void BM_RunToFirstFragment(benchmark::State& state) {
  Store& store = run_store(state.range(0) == 1);
  std::vector<double> samples;
  for (auto _ : state) {
    state.PauseTiming();
    Session session = must(start_session(store, "bench", "/w", "ask", "mock", "mock"));
    auto provider = std::make_shared<providers::MockProvider>(
        std::vector<providers::ScriptStep>{
            providers::ScriptStep{"first words of the answer", {}, {}, {}}},
        0);
    agent::Agent agent(store, provider, nullptr, scratch());
    Clock::time_point first{};
    agent.on_partial = [&](const std::string&, std::string_view) {
      if (first == Clock::time_point{})
        first = Clock::now();
    };
    state.ResumeTiming();
    Clock::time_point start = Clock::now();
    auto outcome = agent::run_user_message(agent, session.id, "hello", {});
    state.PauseTiming();
    if (!outcome)
      fatal(outcome.error().message());
    double ms = std::chrono::duration<double, std::milli>(first - start).count();
    samples.push_back(ms);
    state.SetIterationTime(ms / 1e3);
    state.ResumeTiming();
  }
  state.counters["p50_ms"] = median_ms(samples);
}
BENCHMARK(BM_RunToFirstFragment)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(300);

void BM_TwoAppends(benchmark::State& state) {
  Store& store = run_store(false);
  Session session = must(start_session(store, "bench", "/w", "ask", "mock", "mock"));
  std::vector<double> samples;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    must(append_blob_event(store, session.id, "msg.user", "human", "content", "hello",
                           JsonValue::object()));
    must(append_event(store, session.id, "run.started", "system", {{"run", "run_x"}}));
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    samples.push_back(ms);
    state.SetIterationTime(ms / 1e3);
  }
  state.counters["p50_ms"] = median_ms(samples);
}
BENCHMARK(BM_TwoAppends)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);

constexpr int64_t kSessions = 500;
constexpr int64_t kDays = 30;
constexpr int64_t kDayMs = 86'400'000;

struct LimitsLedger {
  Store store;
  std::string path;
  std::string session;
  int64_t now = 0;
};

// 200,000 events of 500 sessions spread over 30 days up to now; every fifth a model call; the
// checked session came from a schedule; three limits set on the first day.
LimitsLedger& limits_ledger() {
  static LimitsLedger ledger = [] {
    LimitsLedger l{open_fresh("limits.db"), (scratch() / "limits.db").string(), "s_7", now_ms()};
    const int64_t start = l.now - kDays * kDayMs;
    const int64_t step = kDays * kDayMs / kLedgerEvents;
    constexpr int64_t kPerTransaction = 10'000;
    for (int64_t from = 0; from < kLedgerEvents - 1; from += kPerTransaction) {
      must(l.store.write([&](StoreTransaction& tx) -> StoreResult<void> {
        if (from == 0) {
          set_three_limits(tx, l.session);
          TRY(append_in_transaction(tx, l.session, "schedule.fired", "system",
                                    {{"schedule_id", "sch_0011223344556677"}}));
        }
        for (int64_t i = from + (from == 0 ? 5 : 0);
             i < std::min(kLedgerEvents - 1, from + kPerTransaction); ++i) {
          const std::string session = "s_" + std::to_string(i % kSessions);
          const int64_t ts = start + i * step;
          if (i % 5 == 0)
            TRY(append_in_transaction_at(tx, ts, session, "model.response", "agent",
                                         {{"model", "claude-sonnet-5"},
                                          {"input_tokens", 1200},
                                          {"output_tokens", 300},
                                          {"cache_read_tokens", 0},
                                          {"cache_write_tokens", 0},
                                          {"reasoning_tokens", nullptr},
                                          {"ms", 900},
                                          {"cost", {{"source", "calculated"}, {"total", 5400}}},
                                          {"cost_micro_usd", 5400}}));
          else
            TRY(append_in_transaction_at(tx, ts, session, "tool.finished", "agent",
                                         JsonValue{{"call_id", "call_x"}, {"i", i}}));
        }
        return {};
      }));
    }
    return l;
  }();
  return ledger;
}

void BM_CheckTurnLimits(benchmark::State& state) {
  LimitsLedger& ledger = limits_ledger();
  agent::Agent agent(ledger.store, nullptr, nullptr, scratch());
  agent.clock = [&] { return ledger.now; };
  for (auto _ : state) {
    auto verdict = agent::check_turn_limits(agent, ledger.session);
    if (!verdict || *verdict != agent::LimitVerdict::GoOn)
      fatal("the benchmark's limits must let the turn go on");
  }
}
BENCHMARK(BM_CheckTurnLimits)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The baseline: every ledger row read once, bytes only, nothing decoded.
void BM_BareReadOfEveryRow(benchmark::State& state) {
  LimitsLedger& ledger = limits_ledger();
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(ledger.path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    fatal("bare open");
  sqlite3_stmt* rows = nullptr;
  sqlite3_prepare_v2(db, "SELECT seq, ts, session_id, kind, body, hash FROM ledger ORDER BY seq",
                     -1, &rows, nullptr);
  for (auto _ : state) {
    size_t bytes = 0;
    while (sqlite3_step(rows) == SQLITE_ROW)
      bytes += static_cast<size_t>(sqlite3_column_bytes(rows, 4));
    sqlite3_reset(rows);
    benchmark::DoNotOptimize(bytes);
  }
  sqlite3_finalize(rows);
  sqlite3_close(db);
}
BENCHMARK(BM_BareReadOfEveryRow)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// For scale: decoding every event of the ledger once.
void BM_EveryEventDecoded(benchmark::State& state) {
  LimitsLedger& ledger = limits_ledger();
  for (auto _ : state)
    benchmark::DoNotOptimize(must(events_since(ledger.store, std::nullopt, 0)));
}
BENCHMARK(BM_EveryEventDecoded)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void print_summary(const bench::BaselineReporter& r) {
  std::printf("Figures against baselines measured in this run:\n");
  auto load = r.seconds("BM_LoadConversation");
  auto bare = r.seconds("BM_BareRowsAndBlobs");
  if (load && bare)
    std::printf(
        "load_conversation: 10,000 of 200,000 events in %.1f ms beside %.1f ms for the bare "
        "rows and blobs: %.2fx (goal 2x)\n",
        *load * 1e3, *bare * 1e3, *load / *bare);
  auto events = r.seconds("BM_EventsSinceOfTheSession");
  if (load && events)
    std::printf("                   of which reading the events takes %.1f ms\n", *events * 1e3);
  auto run = r.counter("BM_RunToFirstFragment/0", "p50_ms");
  auto limited = r.counter("BM_RunToFirstFragment/1", "p50_ms");
  auto appends = r.counter("BM_TwoAppends", "p50_ms");
  if (run && appends)
    std::printf(
        "first fragment:    %.2f ms at the median beside %.2f ms for the two appends: %.2f ms "
        "more (goal 5 ms)\n",
        *run, *appends, *run - *appends);
  if (limited && run && appends)
    std::printf(
        "  three limits:    %.2f ms at the median beside %.2f ms without: %.2f ms more than the "
        "appends (goal 5 ms)\n",
        *limited, *run, *limited - *appends);
  auto check = r.seconds("BM_CheckTurnLimits");
  auto every_row = r.seconds("BM_BareReadOfEveryRow");
  if (check && every_row)
    std::printf(
        "check_turn_limits: 200,000 events, three limits, in %.1f ms beside %.1f ms for a bare "
        "read of every row: %.2fx (goal 2x)\n",
        *check * 1e3, *every_row * 1e3, *check / *every_row);
  auto decoded = r.seconds("BM_EveryEventDecoded");
  if (check && decoded)
    std::printf("                   decoding every event once takes %.1f ms\n", *decoded * 1e3);
}

}  // namespace
}  // namespace brenvik

int main(int argc, char** argv) {
  brenvik::bench::ScratchCleanup cleanup;
  return brenvik::bench::run_benchmarks(argc, argv, brenvik::print_summary);
}
