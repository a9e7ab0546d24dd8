// Runs without an end on a data home grown for a year (200,000 events: 500 sessions of messages,
// answers and tool calls, about 21,000 runs), 8 of them cut off, each figure beside the same on a
// home that holds only those 8 (the baseline), measured in the same run:
// - the start's sweep of the runs cut off (end_cut_off_runs), and the application's whole start to
//   its first answer (create_local_api and one `status`), with the 8 runs cut off again before
//   each;
// - runs_without_end, the read behind the start's sweep and behind a process left alone;
// - the longest wait of a request (get_session, the first read of `send`, and the look at whether
//   a run is open) made while a process left alone on its data home settles what the other window
//   left: its undos and its 8 runs;
// - the resident memory of a process after its start (a child process).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/device_key.h"
#include "app/dispatcher.h"
#include "app/local_api.h"
#include "base/id.h"
#include "bench/bench_scratch.h"
#include "bench/bench_sessions.h"
#include "bench/bench_support.h"
#include "core/sandbox/helper.h"
#include "daemon/cut_off_runs.h"
#include "daemon/home_lock.h"
#include "daemon/session_server.h"
#include "ledger/event.h"
#include "ledger/event_kinds.h"
#include "ledger/risk.h"
#include "store/ledger_reads.h"
#include "store/sessions.h"

namespace brenvik::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kYearEvents = 200'000;
constexpr int kSessions = 500;
constexpr size_t kCutOff = 8;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A data home, and the sessions whose run is cut off in it.
struct Home {
  std::filesystem::path path;
  std::vector<std::string> cut_off;
  int64_t events = 0;
  int64_t runs = 0;
};

Store open_home(const Home& home) {
  return must(app::open_store_with_device_key(home.path));
}

// Each of the home's sessions gets a message and a run that never ends, as a window closed in the
// middle of its answer leaves them.
void cut_off_again(Store& store, const Home& home) {
  must(store.write([&](StoreTransaction& tx) -> Result<void> {
    for (const std::string& session : home.cut_off) {
      TRY(append_blob_event(tx, session, kind::kMsgUser, kActorHuman, "content", "one more thing",
                            JsonValue::object()));
      TRY(append_in_transaction(tx, session, kind::kRunStarted, kActorSystem,
                                {{"run", new_id("run")}}));
    }
    return {};
  }));
}

Home build_home(const std::string& name, bool year) {
  Home home{scratch() / name, {}};
  std::filesystem::create_directories(home.path);
  Store store = open_home(home);
  const std::string workspace = home.path.string();
  auto new_session = [&] {
    return must(start_session(store, "work", workspace, kModeAsk, "mock", "mock")).id;
  };
  std::vector<std::string> sessions;
  for (int i = 0; year && i < kSessions; ++i)
    sessions.push_back(new_session());
  for (size_t i = 0; i < kCutOff; ++i)
    home.cut_off.push_back(new_session());
  int64_t events = must(ledger_head(store)).seq;
  const int64_t target = kYearEvents - 2 * static_cast<int64_t>(kCutOff);
  for (int64_t n = 0; year && events < target;) {
    must(store.write([&](StoreTransaction& tx) -> Result<void> {
      for (int k = 0; k < 500 && events < target; ++k, ++n) {
        TRY(record_exchange(tx, sessions[static_cast<size_t>(n) % sessions.size()], n));
        events += exchange_events(n);
      }
      return {};
    }));
  }
  cut_off_again(store, home);
  home.events = static_cast<int64_t>(must(ledger_head(store)).seq);
  home.runs = static_cast<int64_t>(must(events_of_kind(store, kind::kRunStarted)).size());
  return home;
}

// The year's home is built once; each call gets a baseline of its own, which the runs that each
// iteration cuts off and ends do not grow past a few dozen.
Home& home_of(bool year) {
  static Home grown = build_home("year", true);
  static std::vector<std::unique_ptr<Home>> few;
  if (year)
    return grown;
  few.push_back(std::make_unique<Home>(build_home("few-" + std::to_string(few.size()), false)));
  return *few.back();
}

// Argument 0: the home of the 8 runs alone; 1: the home grown for a year.
void BM_StartSweep(benchmark::State& state) {
  Home& home = home_of(state.range(0) == 1);
  Store store = open_home(home);
  auto lock = must(daemon::HomeLock::acquire(home.path));
  lock->share();
  for (auto _ : state) {
    state.PauseTiming();
    cut_off_again(store, home);
    state.ResumeTiming();
    std::vector<std::string> ended = must(daemon::end_cut_off_runs(store, *lock));
    if (ended.size() != kCutOff)
      fatal("the start's sweep did not end the runs cut off");
  }
}
BENCHMARK(BM_StartSweep)
    ->ArgName("year")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

void BM_RunsWithoutEnd(benchmark::State& state) {
  Home& home = home_of(state.range(0) == 1);
  Store store = open_home(home);
  cut_off_again(store, home);
  for (auto _ : state) {
    std::vector<UnendedRun> runs = must(runs_without_end(store));
    if (runs.size() < kCutOff)
      fatal("runs_without_end missed runs cut off");
    benchmark::DoNotOptimize(runs);
  }
}
BENCHMARK(BM_RunsWithoutEnd)
    ->ArgName("year")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

void BM_AppStartToFirstAnswer(benchmark::State& state) {
  Home& home = home_of(state.range(0) == 1);
  for (auto _ : state) {
    state.PauseTiming();
    {
      Store store = open_home(home);
      cut_off_again(store, home);
    }
    state.ResumeTiming();
    std::shared_ptr<app::LocalApi> api = must(app::create_local_api(home.path, app::EventSink()));
    must(app::handle_local_request(*api, "status", JsonValue()));
    state.PauseTiming();
    api.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AppStartToFirstAnswer)
    ->ArgName("year")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

class BenchHost final : public daemon::AgentHost {
 public:
  Result<std::shared_ptr<providers::Provider>> provider_for_session(const Session&) override {
    return fail("no model in this benchmark");
  }
  Result<daemon::SessionDefaults> session_defaults() override {
    return daemon::SessionDefaults{"mock", "mock", std::string(kModeAsk)};
  }
  std::map<std::string, McpServerConfig> mcp_servers() override { return {}; }
  Result<pricing::PriceTable> prices() override { return pricing::shipped_prices(); }
};

// Each iteration: another window holds the data home and runs the 8 sessions; this process starts
// beside it and listens; the other window is gone (its runs cut off), and this process, left
// alone, settles what it left. Meanwhile requests go on here, one a millisecond, until every run
// is ended; the iteration's time is that wait, and the counter is the longest any request took.
void BM_LongestWaitWhileLeftAlone(benchmark::State& state) {
  Home& home = home_of(state.range(0) == 1);
  Store there = open_home(home);
  Store here = open_home(home);
  double longest = 0;
  for (auto _ : state) {
    auto other = must(daemon::HomeLock::acquire(home.path));
    other->share();
    for (const std::string& session : home.cut_off)
      if (!must(other->claim_session(session)))
        fatal("the other window cannot claim its session");
    cut_off_again(there, home);
    // Made while the other holds the data home, and listening from the ledger's end: the runs
    // begun there are found by the settle alone.
    std::unique_ptr<daemon::SessionServer> server =
        must(daemon::SessionServer::create(here, home.path, std::make_shared<BenchHost>()));
    BroadcastReceiver<std::string> notices = server->subscribe();
    auto timed = [&](auto request) {
      auto start = Clock::now();
      auto answer = request();
      longest = std::max(longest, ms_since(start));
      return must(std::move(answer));
    };
    auto start = Clock::now();
    other.reset();
    for (bool open = true; open;) {
      open = false;
      for (const std::string& session : home.cut_off) {
        timed([&] { return get_session(here, session); });
        open = open || timed([&] { return session_run_open(here, session); });
      }
      if (ms_since(start) > 60'000)
        fatal("the process left alone did not end the runs cut off");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    state.SetIterationTime(ms_since(start) / 1e3);
    server.reset();
  }
  state.counters["longest_wait_ms"] = longest;
}
BENCHMARK(BM_LongestWaitWhileLeftAlone)
    ->ArgName("year")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

// The resident and peak memory of a process, in MB, from its /proc status.
std::pair<double, double> memory_mb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  double rss = -1, peak = -1;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0)
      rss = std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    if (line.rfind("VmHWM:", 0) == 0)
      peak = std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return {rss, peak};
}

// The measured child: starts on the data home, answers one `status`, says so and waits for its
// input to close.
int start_child(const char* home) {
  auto api = app::create_local_api(home, app::EventSink());
  auto reply = api ? app::handle_local_request(**api, "status", JsonValue())
                   : Result<JsonValue>(tl::unexpected(api.error()));
  std::puts(reply ? "ready" : "failed");
  std::fflush(stdout);
  char byte = 0;
  while (::read(0, &byte, 1) > 0) {
  }
  return reply ? 0 : 1;
}

// The memory of a child that started on the home, with its runs cut off again.
std::pair<double, double> start_memory(const Home& home) {
  {
    Store store = open_home(home);
    cut_off_again(store, home);
  }
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0)
    return {-1, -1};
  pid_t child = ::fork();
  if (child < 0)
    return {-1, -1};
  if (child == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    std::string path = home.path.string();
    char* argv[] = {program_invocation_name, const_cast<char*>("--start-child"), path.data(),
                    nullptr};
    ::execv("/proc/self/exe", argv);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  char byte = 0;
  while (::read(out[0], &byte, 1) == 1 && byte != '\n') {
  }
  std::pair<double, double> mb = memory_mb(child);
  ::close(in[1]);
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return mb;
}

void print_summary(const BaselineReporter& r) {
  const Home& year = home_of(true);
  std::printf(
      "Figures against baselines measured in this run; the year's home holds %lld events and "
      "%lld runs, %zu of them cut off, the baseline's only those %zu sessions:\n",
      static_cast<long long>(year.events), static_cast<long long>(year.runs), kCutOff, kCutOff);
  auto pair = [&](const char* what, const std::string& name) {
    auto grown = r.seconds(name + "/year:1");
    auto few = r.seconds(name + "/year:0");
    if (grown && few)
      std::printf("%-36s %8.2f ms on the year's home beside %.2f ms: %.2fx\n", what, *grown * 1e3,
                  *few * 1e3, *grown / *few);
  };
  pair("the start's sweep of runs cut off:", "BM_StartSweep");
  pair("runs_without_end:", "BM_RunsWithoutEnd");
  pair("the start to its first answer:", "BM_AppStartToFirstAnswer");
  auto grown = r.counter("BM_LongestWaitWhileLeftAlone/year:1", "longest_wait_ms");
  auto few = r.counter("BM_LongestWaitWhileLeftAlone/year:0", "longest_wait_ms");
  if (grown && few)
    std::printf(
        "%-36s %8.2f ms on the year's home beside %.2f ms, while a process left alone settled "
        "what the other left\n",
        "the longest wait of a request:", *grown, *few);
  auto [year_rss, year_peak] = start_memory(home_of(true));
  auto [few_rss, few_peak] = start_memory(home_of(false));
  std::printf("%-36s %8.1f MB on the year's home beside %.1f MB (peak %.1f MB beside %.1f MB)\n",
              "resident memory after the start:", year_rss, few_rss, year_peak, few_peak);
}

}  // namespace
}  // namespace brenvik::bench

int main(int argc, char** argv) {
  brenvik::sandbox::run_sandbox_helper_if_requested(argc, argv);
  if (argc == 3 && std::strcmp(argv[1], "--start-child") == 0)
    return brenvik::bench::start_child(argv[2]);
  brenvik::bench::ScratchCleanup cleanup;
  return brenvik::bench::run_benchmarks(argc, argv, brenvik::bench::print_summary);
}
