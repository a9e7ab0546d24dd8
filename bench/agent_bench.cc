// A session run as a user feels it in a ledger that has grown for a year, each
// figure beside a baseline measured in the same run. The ledger: 200,000 events
// of 500 sessions over 30 days, a fifth of them model calls, three spending
// limits set, and among them one session of 10,000 events (messages, 2 KB
// answers, four events a tool call) that a schedule started.
// - load_conversation of that session, beside a bare SQLite read of its rows
// (through the session
//   index) and of their blobs (goal: at most 2x);
// - run_user_message up to the first streamed fragment (the mock without
// pauses, compaction off)
//   into that session, beside one load_conversation of it plus the two commits
//   the run must make first (goal: at most 1.2x), and beside the two commits
//   alone;
// - the same into a new session, beside the two commits (goal: at most 5 ms
// more at the median);
// - check_turn_limits of that session, beside a bare SQLite read of the rows of
// its scope (goal:
//   at most 2x); and of a session with no model call in its scope (goal: under
//   1 ms);
// - one run step of a new message (Agent::make and run_user_message, the mock
//   answering in words, or calling list_files and then answering) in a session of
//   10,000 events among 200,000 events of 500 sessions recorded through the
//   store's own operations (their calls and approvals in their tables too),
//   beside the same step in a ledger of that session alone, taken in turns
//   (goal: at most 1.15x + 25 ms; the session's rows lie among the others' on
//   disk, which no index of the session avoids).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <vector>

#include "base/id.h"
#include "bench/bench_scratch.h"
#include "bench/bench_sessions.h"
#include "bench/bench_support.h"
#include "core/agent/conversation.h"
#include "core/agent/limits.h"
#include "core/agent/run.h"
#include "core/providers/mock.h"
#include "ledger/event_kinds.h"
#include "ledger/risk.h"
#include "store/append.h"
#include "store/ledger_reads.h"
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
constexpr int64_t kSessions = 500;
constexpr int64_t kDays = 30;
constexpr int64_t kDayMs = 86'400'000;
const std::string kSchedule = "sch_0011223344556677";

struct RealLedger {
  Store store;
  std::string path;
  std::string session;                   // the 10,000-event session
  std::vector<std::string> blob_hashes;  // of its events, in order
  int64_t today = 0;                     // the first millisecond of this UTC day
};

// One step of the session's six-event cycle: a message, an answer with a tool
// call, then the call's proposal, decision, start and result.
Result<void> session_event(StoreTransaction& tx, int64_t ts, const std::string& session, int64_t n,
                           std::vector<std::string>& hashes) {
  const std::string call = "call_" + std::to_string(n / 6);
  JsonValue data = JsonValue::object();
  std::string_view kind;
  std::optional<std::string> blob;
  switch (n % 6) {
    case 0:
      kind = kind::kMsgUser;
      blob = "please look at file " + std::to_string(n) + " and tell me what it does";
      break;
    case 1:
      kind = kind::kModelResponse;
      blob = serialize_parts({TextPart{std::string(2000, 'w') + std::to_string(n)},
                              ToolUsePart{call, "read_file", JsonValue{{"path", "src/a.cc"}}}});
      break;
    case 2:
      kind = kind::kToolProposed;
      data = {{"call_id", call}, {"risk", "read"}, {"tool", "read_file"}};
      break;
    case 3:
      kind = kind::kPolicyDecided;
      data = {{"call_id", call}, {"decision", "allow"}, {"grant_id", "workspace-0"}};
      break;
    case 4:
      kind = kind::kToolStarted;
      data = {{"call_id", call}};
      break;
    default:
      kind = kind::kToolFinished;
      blob = "line one of the file\nline two " + std::to_string(n);
      data = {{"call_id", call}, {"ok", true}};
      break;
  }
  if (blob) {
    std::string hash = TRY(insert_blob(tx, *blob));
    data[kind == kind::kToolFinished ? "result" : "content"] = hash;
    hashes.push_back(hash);
  }
  TRY(append_in_transaction_at(tx, ts, session, kind, "agent", data));
  return {};
}

// The three limits of the benchmarks, none of them reached.
Result<void> set_three_limits(StoreTransaction& tx, const std::string& session) {
  TRY(append_in_transaction(
      tx, std::nullopt, kind::kLimitSet, "human",
      {{"scope", "day"}, {"max_cost", 1'000'000'000'000}, {"action", "warn"}}));
  TRY(append_in_transaction(
      tx, std::nullopt, kind::kLimitSet, "human",
      {{"scope", "session:" + session}, {"max_calls", 1'000'000'000}, {"action", "stop"}}));
  TRY(append_in_transaction(
      tx, std::nullopt, kind::kLimitSet, "human",
      {{"scope", "schedule:" + kSchedule}, {"max_tokens", 1'000'000'000'000}, {"action", "stop"}}));
  return {};
}

JsonValue priced_call() {
  return {{"model", "claude-sonnet-5"},
          {"input_tokens", 1200},
          {"output_tokens", 300},
          {"cache_read_tokens", 0},
          {"cache_write_tokens", 0},
          {"reasoning_tokens", nullptr},
          {"ms", 900},
          {"cost", {{"source", "calculated"}, {"total", 5400}}},
          {"cost_micro_usd", 5400}};
}

// The events run over the 29 days before today and today itself, evenly, so
// that today holds a thirtieth of them whatever the hour the benchmark runs.
RealLedger& real_ledger() {
  static RealLedger ledger = [] {
    RealLedger l{open_fresh("ledger.db"), (scratch() / "ledger.db").string(), {}, {}, 0};
    l.today = now_ms() / kDayMs * kDayMs;
    l.session = must(start_session(l.store, "big", "/w", kModeAsk, "mock", "mock")).id;
    const int64_t start = l.today - (kDays - 1) * kDayMs;
    const int64_t step = kDays * kDayMs / kLedgerEvents;
    constexpr int64_t kPerTransaction = 10'000;
    int64_t session_events = 0;
    for (int64_t from = 0; from < kLedgerEvents - 6; from += kPerTransaction) {
      must(l.store.write([&](StoreTransaction& tx) -> Result<void> {
        if (from == 0) {
          TRY(set_three_limits(tx, l.session));
          TRY(append_in_transaction_at(tx, start, l.session, kind::kScheduleFired, "system",
                                       {{"schedule_id", kSchedule}}));
        }
        for (int64_t i = from; i < std::min(kLedgerEvents - 6, from + kPerTransaction); ++i) {
          const int64_t ts = start + i * step;
          if (i % kSessionEvery == 0) {
            TRY(session_event(tx, ts, l.session, session_events++, l.blob_hashes));
            continue;
          }
          const std::string session = "s_" + std::to_string(i % kSessions);
          if (i % 5 == 0)
            TRY(append_in_transaction_at(tx, ts, session, kind::kModelResponse, "agent",
                                         priced_call()));
          else
            TRY(append_in_transaction_at(tx, ts, session, kind::kToolFinished, "agent",
                                         JsonValue{{"call_id", "call_x"}, {"i", i}}));
        }
        // The last tool call gets its result, so that the session takes a new
        // message.
        if (from + kPerTransaction >= kLedgerEvents - 6)
          while (session_events % 6 != 0)
            TRY(session_event(tx, start + kLedgerEvents * step, l.session, session_events++,
                              l.blob_hashes));
        return {};
      }));
    }
    return l;
  }();
  return ledger;
}

double median_ms(std::vector<double> samples) {
  if (samples.empty())
    return 0;
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

double ms_since(Clock::time_point start, Clock::time_point end = Clock::now()) {
  return std::chrono::duration<double, std::milli>(end - start).count();
}

// Records one sample as the iteration's time and keeps it for the median.
void sample(benchmark::State& state, std::vector<double>& samples, double ms) {
  samples.push_back(ms);
  state.SetIterationTime(ms / 1e3);
}

void BM_LoadConversation(benchmark::State& state) {
  RealLedger& ledger = real_ledger();
  for (auto _ : state) {
    auto messages = agent::load_conversation(ledger.store, ledger.session);
    if (!messages)
      fatal(messages.error().message());
    benchmark::DoNotOptimize(messages);
  }
}
BENCHMARK(BM_LoadConversation)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Where load_conversation's time goes: reading the session's events alone.
void BM_EventsSinceOfTheSession(benchmark::State& state) {
  RealLedger& ledger = real_ledger();
  for (auto _ : state)
    benchmark::DoNotOptimize(must(events_since(ledger.store, ledger.session, 0)));
}
BENCHMARK(BM_EventsSinceOfTheSession)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

sqlite3* open_bare(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    fatal("bare open");
  return db;
}

// The baseline: the session's rows through the index and their blobs by hash,
// bytes only.
void BM_BareRowsAndBlobs(benchmark::State& state) {
  RealLedger& ledger = real_ledger();
  sqlite3* db = open_bare(ledger.path);
  sqlite3_stmt* rows = nullptr;
  sqlite3_stmt* blob = nullptr;
  sqlite3_prepare_v2(db, "SELECT seq, body, hash FROM ledger WHERE session_id = ? ORDER BY seq", -1,
                     &rows, nullptr);
  sqlite3_prepare_v2(db, "SELECT data FROM blobs WHERE hash = ?", -1, &blob, nullptr);
  for (auto _ : state) {
    size_t bytes = 0;
    sqlite3_bind_text(rows, 1, ledger.session.c_str(), -1, SQLITE_STATIC);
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

// Argument 0: a new session for every message; 1: the 10,000-event session,
// compaction off (its conversation is far over the default limit, and a summary
// request is not what is measured).
void BM_RunToFirstFragment(benchmark::State& state) {
  RealLedger& ledger = real_ledger();
  const bool existing = state.range(0) == 1;
  std::vector<double> samples;
  for (auto _ : state) {
    std::string session =
        existing ? ledger.session
                 : must(start_session(ledger.store, "new", "/w", kModeAsk, "mock", "mock")).id;
    auto provider = std::make_shared<providers::MockProvider>(
        std::vector<providers::ScriptStep>{
            providers::ScriptStep{"first words of the answer", {}, {}, {}}},
        0);
    std::unique_ptr<agent::Agent> made =
        must(agent::Agent::make(ledger.store, provider, nullptr, scratch()));
    agent::Agent& agent = *made;
    agent.context_limit = std::numeric_limits<uint64_t>::max();
    Clock::time_point first{};
    agent.on_partial = [&](const std::string&, std::string_view) {
      if (first == Clock::time_point{})
        first = Clock::now();
    };
    Clock::time_point start = Clock::now();
    auto outcome = agent::run_user_message(agent, session, "hello", {});
    if (!outcome)
      fatal(outcome.error().message());
    if (*outcome != agent::RunOutcome::Done || first == Clock::time_point{})
      fatal("the run must stream its answer and end");
    sample(state, samples, ms_since(start, first));
  }
  state.counters["p50_ms"] = median_ms(samples);
}
BENCHMARK(BM_RunToFirstFragment)
    ->Arg(0)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(300);
BENCHMARK(BM_RunToFirstFragment)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);

void commit_message(Store& store, const std::string& session) {
  must(append_blob_event(store, session, kind::kMsgUser, "human", "content", "hello",
                         JsonValue::object()));
  must(append_event(store, session, kind::kRunStarted, "system", {{"run", new_id("run")}}));
}

// The two commits a run makes before its request, in the same ledger.
void BM_TwoCommits(benchmark::State& state) {
  RealLedger& ledger = real_ledger();
  Session session = must(start_session(ledger.store, "commits", "/w", kModeAsk, "mock", "mock"));
  std::vector<double> samples;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    commit_message(ledger.store, session.id);
    sample(state, samples, ms_since(start));
  }
  state.counters["p50_ms"] = median_ms(samples);
}
BENCHMARK(BM_TwoCommits)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);

// What the first fragment of the 10,000-event session cannot do without: one
// rebuild of its conversation and the two commits.
void BM_LoadConversationAndTwoCommits(benchmark::State& state) {
  RealLedger& ledger = real_ledger();
  std::vector<double> samples;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    auto messages = agent::load_conversation(ledger.store, ledger.session);
    if (!messages)
      fatal(messages.error().message());
    benchmark::DoNotOptimize(messages);
    commit_message(ledger.store, ledger.session);
    sample(state, samples, ms_since(start));
  }
  state.counters["p50_ms"] = median_ms(samples);
}
BENCHMARK(BM_LoadConversationAndTwoCommits)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);

// Argument 0: the 10,000-event session today; 1: a session with no event, on a
// later day without calls, so that no model call is in the scope of any limit.
void BM_CheckTurnLimits(benchmark::State& state) {
  RealLedger& ledger = real_ledger();
  const bool quiet = state.range(0) == 1;
  const std::string session = quiet ? "s_quiet" : ledger.session;
  const int64_t now = quiet ? ledger.today + 3 * kDayMs : ledger.today + kDayMs / 2;
  std::unique_ptr<agent::Agent> made =
      must(agent::Agent::make(ledger.store, nullptr, nullptr, scratch()));
  agent::Agent& agent = *made;
  agent.clock = [now] { return now; };
  for (auto _ : state) {
    auto verdict = agent::check_turn_limits(agent, session);
    if (!verdict || *verdict != agent::LimitVerdict::GoOn)
      fatal("the benchmark's limits must let the turn go on");
  }
}
BENCHMARK(BM_CheckTurnLimits)
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

// The baseline: the rows a check of the session chooses, read through the same
// statement, bytes only, nothing decoded.
void BM_BareRowsOfTheScope(benchmark::State& state) {
  RealLedger& ledger = real_ledger();
  sqlite3* db = open_bare(ledger.path);
  sqlite3_stmt* rows = nullptr;
  if (sqlite3_prepare_v2(db, std::string(kLimitEventsSql).c_str(), -1, &rows, nullptr) != SQLITE_OK)
    fatal("bare prepare");
  for (auto _ : state) {
    size_t bytes = 0;
    sqlite3_bind_text(rows, 1, ledger.session.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(rows, 2, ledger.today);
    sqlite3_bind_int64(rows, 3, ledger.today + kDayMs - 1);
    while (sqlite3_step(rows) == SQLITE_ROW)
      bytes += static_cast<size_t>(sqlite3_column_bytes(rows, 1));
    sqlite3_reset(rows);
    benchmark::DoNotOptimize(bytes);
  }
  sqlite3_finalize(rows);
  sqlite3_close(db);
}
BENCHMARK(BM_BareRowsOfTheScope)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

constexpr int64_t kStepSessionEvents = 10'000;

// A session's 10,000 events among those of 499 others, or alone.
struct StepLedger {
  Store store;
  std::string session;
};

StepLedger build_step_ledger(const std::string& name, bool crowded) {
  const std::filesystem::path workspace = scratch() / "workspace";
  std::filesystem::create_directories(workspace);
  StepLedger l{open_fresh(name), {}};
  l.session = must(start_session(l.store, "big", workspace.string(), kModeAsk, "mock", "mock")).id;
  std::vector<std::string> others;
  for (int64_t i = 1; crowded && i < kSessions; ++i)
    others.push_back(
        must(start_session(l.store, "other", workspace.string(), kModeAsk, "mock", "mock")).id);
  int64_t events = 1 + static_cast<int64_t>(others.size());
  int64_t mine = 1;
  int64_t n = 0;
  auto more = [&] { return mine < kStepSessionEvents || (crowded && events < kLedgerEvents); };
  while (more()) {
    must(l.store.write([&](StoreTransaction& tx) -> Result<void> {
      for (int k = 0; k < 500 && more(); ++k, ++n) {
        // Every 20th exchange is the session's, as in the ledger above.
        const bool its = mine < kStepSessionEvents && (!crowded || n % kSessionEvery == 0);
        if (!its && !crowded)
          continue;
        TRY(bench::record_exchange(tx, its ? l.session : others[n % others.size()], n));
        events += bench::exchange_events(n);
        if (its)
          mine += bench::exchange_events(n);
      }
      return {};
    }));
  }
  return l;
}

StepLedger& step_ledger(bool crowded) {
  static StepLedger alone = build_step_ledger("step-alone.db", false);
  static StepLedger among = build_step_ledger("step-crowded.db", true);
  return crowded ? among : alone;
}

// One step of a new message, in milliseconds: the agent made and the run to its end.
double run_step(StepLedger& ledger, bool calls_a_tool) {
  std::vector<providers::ScriptStep> steps;
  if (calls_a_tool)
    steps.push_back(providers::ScriptStep{
        {}, {providers::ScriptTool{"list_files", JsonValue::object()}}, {}, {}});
  steps.push_back(providers::ScriptStep{"the answer in a few words", {}, {}, {}});
  auto provider = std::make_shared<providers::MockProvider>(std::move(steps), 0);
  Clock::time_point start = Clock::now();
  std::unique_ptr<agent::Agent> made =
      must(agent::Agent::make(ledger.store, provider, nullptr, scratch()));
  // The session is far over the default context limit; a summary is not what is measured.
  made->context_limit = std::numeric_limits<uint64_t>::max();
  auto outcome = agent::run_user_message(*made, ledger.session, "one more thing", {});
  if (!outcome || *outcome != agent::RunOutcome::Done)
    fatal(outcome ? "the step must end done" : outcome.error().message());
  return ms_since(start);
}

// Argument 0: the model answers in words; 1: it calls list_files, then answers. Each iteration
// takes one step in each ledger, in turns.
void BM_RunStepAmongOthersBesideAlone(benchmark::State& state) {
  StepLedger& among = step_ledger(true);
  StepLedger& alone = step_ledger(false);
  const bool calls_a_tool = state.range(0) == 1;
  std::vector<double> in_ledger, by_itself;
  bool among_first = true;
  for (auto _ : state) {
    double a = 0, b = 0;
    if (among_first) {
      a = run_step(among, calls_a_tool);
      b = run_step(alone, calls_a_tool);
    } else {
      b = run_step(alone, calls_a_tool);
      a = run_step(among, calls_a_tool);
    }
    among_first = !among_first;
    in_ledger.push_back(a);
    by_itself.push_back(b);
    state.SetIterationTime((a + b) / 1e3);
  }
  state.counters["among_p50_ms"] = median_ms(in_ledger);
  state.counters["alone_p50_ms"] = median_ms(by_itself);
}
BENCHMARK(BM_RunStepAmongOthersBesideAlone)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(15);

void print_summary(const bench::BaselineReporter& r) {
  std::printf("Figures against baselines measured in this run:\n");
  auto load = r.seconds("BM_LoadConversation");
  auto bare = r.seconds("BM_BareRowsAndBlobs");
  if (load && bare)
    std::printf(
        "load_conversation: 10,000 of 200,000 events in %.1f ms beside "
        "%.1f ms for the bare "
        "rows and blobs: %.2fx (goal 2x)\n",
        *load * 1e3, *bare * 1e3, *load / *bare);
  auto events = r.seconds("BM_EventsSinceOfTheSession");
  if (load && events)
    std::printf("                   of which reading the events takes %.1f ms\n", *events * 1e3);

  auto existing = r.counter("BM_RunToFirstFragment/1", "p50_ms");
  auto fresh = r.counter("BM_RunToFirstFragment/0", "p50_ms");
  auto commits = r.counter("BM_TwoCommits", "p50_ms");
  auto floor = r.counter("BM_LoadConversationAndTwoCommits", "p50_ms");
  if (existing && floor && commits)
    std::printf(
        "first fragment, the 10,000-event session, three limits: %.2f "
        "ms at the median beside "
        "%.2f ms for one load_conversation and the two commits: %.2fx "
        "(goal 1.2x); the two "
        "commits alone take %.2f ms\n",
        *existing, *floor, *existing / *floor, *commits);
  if (fresh && commits)
    std::printf(
        "first fragment, a new session, three limits: %.2f ms at the "
        "median beside %.2f ms for "
        "the two commits: %.2f ms more (goal 5 ms)\n",
        *fresh, *commits, *fresh - *commits);

  auto check = r.seconds("BM_CheckTurnLimits/0");
  auto quiet = r.seconds("BM_CheckTurnLimits/1");
  auto scope = r.seconds("BM_BareRowsOfTheScope");
  if (check && scope)
    std::printf(
        "check_turn_limits: 200,000 events, three limits, in %.2f ms "
        "beside %.2f ms for a bare "
        "read of the rows of its scope: %.2fx (goal 2x)\n",
        *check * 1e3, *scope * 1e3, *check / *scope);
  if (quiet)
    std::printf(
        "check_turn_limits, no model call in the scope: %.3f ms (goal "
        "under 1 ms)\n",
        *quiet * 1e3);

  for (int arg : {0, 1}) {
    const std::string name = "BM_RunStepAmongOthersBesideAlone/" + std::to_string(arg);
    auto among = r.counter(name, "among_p50_ms");
    auto alone = r.counter(name, "alone_p50_ms");
    if (among && alone)
      std::printf(
          "run step%s, the 10,000-event session: %.1f ms at the median among 200,000 events of "
          "500 sessions beside %.1f ms in a ledger of that session alone: %.2fx (goal: at most "
          "1.15x + 25 ms, that is %.1f ms)\n",
          arg == 1 ? " with a tool call" : "", *among, *alone, *among / *alone, *alone * 1.15 + 25);
  }
}

}  // namespace
}  // namespace brenvik

int main(int argc, char** argv) {
  brenvik::bench::ScratchCleanup cleanup;
  return brenvik::bench::run_benchmarks(argc, argv, brenvik::print_summary);
}
