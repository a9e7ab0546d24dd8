// Background jobs of the local request API: `skill.job` for a job whose session holds 500 priced
// model calls, beside reading that session's events and summing their spending directly; and
// `graph.status` while the graph tool is missing (one `uv --version` a call), beside running the
// same stand-in `uv` alone.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/dispatcher.h"
#include "app/local_api.h"
#include "base/id.h"
#include "bench/bench_scratch.h"
#include "core/agent/limits.h"
#include "core/pricing/prices.h"
#include "core/sandbox/runner.h"
#include "ledger/event_kinds.h"
#include "ledger/risk.h"
#include "store/append.h"
#include "store/ledger_reads.h"
#include "store/sessions.h"

namespace brenvik {
namespace {

namespace fs = std::filesystem;
constexpr int kCalls = 500;
constexpr std::string_view kJob = "skilljob_0123456789abcdef";

template <typename T>
T must(Result<T> result) {
  if (!result)
    fatal(result.error().message());
  return std::move(*result);
}

template <typename T>
T must_store(Result<T> result) {
  if (!result)
    fatal("store: " + Error(result.error()).message());
  return std::move(*result);
}

// A core whose one skill job has a session of kCalls model calls, as a build records them.
struct JobCore {
  std::shared_ptr<app::LocalApi> api;
  std::string session;
};

JobCore& job_core() {
  static JobCore core = [] {
    const fs::path home = bench::scratch() / "home";
    fs::create_directories(home);
    JobCore made;
    made.api = must(app::create_local_api(home, app::EventSink()));
    Store& store = made.api->store();
    made.session = must_store(start_session(store, "Skill bench", home.string(), kModeReadOnly,
                                            "mock", "mock"))
                       .id;
    const pricing::PriceTable prices = must(pricing::parse_prices(
        R"({"version":"b","currency":"USD","models":[)"
        R"({"model":"mock","from":"2026-01-01","input":3.00,"output":15.00}]})"));
    providers::ChatResponse answer;
    answer.model = "mock";
    answer.stop = std::string(providers::kStopEnd);
    answer.usage.input = 3000;
    answer.usage.output = 800;
    const pricing::CallCost cost = pricing::price_call(prices, answer, now_ms());
    for (int k = 0; k < kCalls; ++k)
      must_store(append_blob_event(store, made.session, kind::kModelResponse, "agent", "content",
                                   "[{\"type\":\"text\",\"text\":\"notes\"}]",
                                   pricing::usage_event_data(answer, cost, 1200)));
    app::SkillJob job;
    job.session = made.session;
    job.state = "ready";
    job.chapter = job.chapters = kCalls;
    if (!made.api->jobs().add_skill_job(std::string(kJob), std::move(job)))
      fatal("the bench's skill job was refused");
    return made;
  }();
  return core;
}

// The core warmed up: its first request starts the background work, which is not what is timed.
JobCore& warm_core() {
  static JobCore& core = [&]() -> JobCore& {
    JobCore& made = job_core();
    if (!app::handle_local_request(*made.api, "skill.job", {{"job", kJob}}))
      fatal("skill.job");
    return made;
  }();
  return core;
}

void BM_SkillJobStatus(benchmark::State& state) {
  JobCore& core = warm_core();
  const JsonValue params = {{"job", kJob}};
  for (auto _ : state) {
    Result<JsonValue> status = app::handle_local_request(*core.api, "skill.job", params);
    if (!status)
      fatal(status.error().message());
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_SkillJobStatus)->Unit(benchmark::kMillisecond);

// The baseline: the same session's events read and summed, without the method around them.
void BM_EventsSinceAndSum(benchmark::State& state) {
  JobCore& core = warm_core();
  for (auto _ : state) {
    auto events = must_store(events_since(core.api->store(), core.session, 0));
    benchmark::DoNotOptimize(agent::sum_spending(events, "session", core.session, now_ms()));
  }
}
BENCHMARK(BM_EventsSinceAndSum)->Unit(benchmark::kMillisecond);

// A stand-in `uv` first on PATH that answers `--version` at once, so no real one is measured.
void use_stand_in_uv() {
  static const bool done = [] {
    const fs::path bin = bench::scratch() / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "uv") << "#!/bin/sh\necho 'uv 0.0.0 (stand-in)'\n";
    fs::permissions(bin / "uv", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    const std::string joined = bin.string() + (path ? std::string(":") + path : std::string());
    setenv("PATH", joined.c_str(), 1);
    return true;
  }();
  (void)done;
}

void BM_GraphStatusToolMissing(benchmark::State& state) {
  use_stand_in_uv();
  JobCore& core = warm_core();
  for (auto _ : state) {
    Result<JsonValue> status = app::handle_local_request(*core.api, "graph.status", JsonValue());
    if (!status || (*status)["state"] != "missing")
      fatal("graph.status should find the stand-in uv and no graph tool: " +
            (status ? status->dump() : status.error().message()));
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_GraphStatusToolMissing)->Unit(benchmark::kMillisecond);

// The baseline: the same probe run directly.
void BM_UvVersionAlone(benchmark::State& state) {
  use_stand_in_uv();
  for (auto _ : state) {
    auto output = sandbox::run_sandboxed(
        {.program = "uv", .args = {"--version"}, .timeout = std::chrono::seconds(10)});
    if (!output || output->code != 0)
      fatal("the stand-in uv did not run");
    benchmark::DoNotOptimize(output);
  }
}
BENCHMARK(BM_UvVersionAlone)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brenvik

int main(int argc, char** argv) {
  brenvik::bench::ScratchCleanup cleanup;
  int status =
      brenvik::bench::run_benchmarks(argc, argv, [](const brenvik::bench::BaselineReporter& r) {
        r.print_ratio("BM_SkillJobStatus", "BM_EventsSinceAndSum");
        r.print_ratio("BM_GraphStatusToolMissing", "BM_UvVersionAlone");
      });
  brenvik::job_core().api.reset();
  return status;
}
