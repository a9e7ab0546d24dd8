// The tool-call gate and the plans, each figure beside a baseline measured in the same run:
// - one allowed read_file through the gate (proposed, decided, started, finished: four commits),
//   beside four append_event calls of the same session (goal: at most 1.5x);
// - session_runs of a 10,000-event session, beside one events_since of it (goal: at most 1.3x).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "bench/bench_scratch.h"
#include "bench/bench_support.h"
#include "core/agent/gate.h"
#include "core/plans/plans.h"
#include "ledger/event_kinds.h"
#include "ledger/risk.h"
#include "store/append.h"
#include "store/ledger_reads.h"
#include "store/open.h"
#include "store/sessions.h"

namespace brenvik {
namespace {

using bench::must;
using bench::open_fresh;
using bench::scratch;

// Answers every approval with Ended at once, so no tool call can block waiting for a person.
class NobodyDecides final : public agent::ApprovalWaiter {
 public:
  agent::ApprovalOutcome wait(const Approval&, std::stop_token) override { return agent::Ended{}; }
};

void BM_GateAllowedRead(benchmark::State& state) {
  // Each benchmark opens its own new store, so one benchmark's events never add to another's.
  Store store = open_fresh("gate.db");
  std::filesystem::path workspace = scratch() / "ws";
  std::filesystem::create_directories(workspace);
  // The small file that read_file reads on every iteration.
  std::ofstream(workspace / "a.txt") << "a small file\n";
  Session session = must(start_session(store, "b", workspace.string(), kModeAsk, "mock", "m"));
  std::unique_ptr<agent::Agent> made = must(
      agent::Agent::make(store, nullptr, std::make_shared<NobodyDecides>(), scratch() / "home"));
  agent::Agent& agent = *made;
  tools::ToolContext context{
      session.id, workspace, scratch() / "home", store, std::make_shared<std::atomic<bool>>(false),
      nullptr,    nullptr};
  const JsonValue input = {{"path", "a.txt"}};
  // A counter makes each call id distinct, call_0, call_1, and so on, like those of
  // BM_FourAppends.
  uint64_t n = 0;
  for (auto _ : state) {
    bool settled = must(agent::handle_tool_call(agent, context, "call_" + std::to_string(n++),
                                                "read_file", input, {}, nullptr));
    benchmark::DoNotOptimize(settled);
  }
}
// At least two seconds of measurement, for a steadier mean of a microsecond-scale step.
BENCHMARK(BM_GateAllowedRead)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_FourAppends(benchmark::State& state) {
  Store store = open_fresh("appends.db");
  Session session = must(start_session(store, "b", "/w", kModeAsk, "mock", "m"));
  uint64_t n = 0;
  for (auto _ : state) {
    std::string call = "call_" + std::to_string(n++);
    // The four kinds in the order the gate commits them, each appended on its own, to match the
    // four commits of one gated call.
    for (std::string_view kind :
         {kind::kToolProposed, kind::kPolicyDecided, kind::kToolStarted, kind::kToolFinished})
      must(append_event(store, session.id, kind, "agent", {{"call_id", call}, {"risk", "read"}}));
  }
}
BENCHMARK(BM_FourAppends)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// Pairs the store with the session id so both benchmarks read the same session.
struct PlannedSession {
  Store store;
  std::string session;
};

// 10,000 events: runs of 100 events each with a plan, its steps moved, and tool calls proposed.
PlannedSession& planned() {
  // Built once on first use and shared by BM_SessionRuns and BM_EventsSince, so the 9,999 appends
  // are never timed and both read identical events.
  static PlannedSession built = [] {
    Store store = open_fresh("plans.db");
    Session session = must(start_session(store, "b", "/w", kModeAsk, "mock", "m"));
    // All appends go in one write transaction; an error from any of them ends the lambda with that
    // error.
    must(store.write([&](StoreTransaction& tx) -> Result<void> {
      for (int i = 1; i < 10'000; ++i) {
        // Runs of 100 by integer division: i = 1..99 are run_0, 100..199 run_1, and so on.
        std::string run = "run_" + std::to_string(i / 100);
        JsonValue data;
        std::string_view kind;
        // For example i = 250: run_2, 250 % 100 = 50 takes the default branch, 50 % 10 == 0 makes
        // a step update; i = 251 proposes call_251.
        switch (i % 100) {
          case 1:
            kind = kind::kRunStarted;
            data = {{"run", run}};
            break;
          case 2:
            kind = kind::kPlanSet;
            data = {{"revision", 1}, {"run", run}, {"steps", {"read", "change", "test"}}};
            break;
          case 99:
            kind = kind::kRunEnded;
            data = {{"outcome", "done"}, {"run", run}};
            break;
          default:
            if (i % 10 == 0) {
              kind = kind::kStepUpdated;
              data = {{"note", nullptr}, {"run", run}, {"status", "in_progress"}, {"step", 1}};
            } else {
              kind = kind::kToolProposed;
              data = {{"call_id", "call_" + std::to_string(i)}, {"risk", "read"}};
            }
        }
        TRY(append_in_transaction(tx, session.id, kind, "agent", data));
      }
      return {};
    }));
    return PlannedSession{store, session.id};
  }();
  return built;
}

void BM_SessionRuns(benchmark::State& state) {
  PlannedSession& s = planned();
  for (auto _ : state)
    benchmark::DoNotOptimize(must(plans::session_runs(s.store, s.session)));
}
BENCHMARK(BM_SessionRuns)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_EventsSince(benchmark::State& state) {
  PlannedSession& s = planned();
  for (auto _ : state)
    benchmark::DoNotOptimize(must(events_since(s.store, s.session, 0)));
}
BENCHMARK(BM_EventsSince)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void print_summary(const bench::BaselineReporter& reporter) {
  // Each ratio is followed by its goal, 1.5x for the gate and 1.3x for the plans.
  reporter.print_ratio("BM_GateAllowedRead", "BM_FourAppends");
  std::printf("  goal: at most 1.5x\n");
  reporter.print_ratio("BM_SessionRuns", "BM_EventsSince");
  std::printf("  goal: at most 1.3x\n");
}

}  // namespace
}  // namespace brenvik

int main(int argc, char** argv) {
  brenvik::bench::ScratchCleanup cleanup;
  return brenvik::bench::run_benchmarks(argc, argv, brenvik::print_summary);
}
