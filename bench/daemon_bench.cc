// The session server as a user feels it, each figure beside a baseline measured in the same run:
// - start_run of a one-step script (the mock without pauses) up to its "run" notice, beside
//   building the agent and calling run_user_message directly on the same script (goal: at most
//   1.1x);
// - 100,000 notices of 200 bytes to 4 receivers through the broadcast, beside a mutex-guarded
//   deque per consumer that each notice is copied into, feeding 4 consumer threads;
// - start_run of a new session's first message up to the "ledger" notice of its msg.user, with
//   one MCP server over standard input and output configured (the scripted stand-in), beside the
//   same with none (goal: at most 1.1x + 5 ms). Each run ends before the next message is sent;
// - start_run's answer to a message (what `send` waits for: the message and its run recorded) in
//   a session of 10,000 events, beside the same in a new session, taken in turns (goal: at most
//   1.5x). Each run ends before the next message is sent.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/broadcast.h"
#include "bench/bench_scratch.h"
#include "bench/bench_sessions.h"
#include "bench/bench_support.h"
#include "core/agent/run.h"
#include "core/providers/mock.h"
#include "daemon/session_server.h"
#include "ledger/event_kinds.h"
#include "ledger/risk.h"
#include "store/sessions.h"

namespace brenvik {
namespace {

using Clock = std::chrono::steady_clock;
using bench::must;

constexpr std::string_view kScript = R"([{"text":"done"}])";

std::shared_ptr<providers::Provider> one_step() {
  return std::make_shared<providers::MockProvider>(must(providers::parse_script(kScript)), 0);
}

class BenchHost final : public daemon::AgentHost {
 public:
  BenchHost() = default;
  explicit BenchHost(std::map<std::string, McpServerConfig> servers)
      : m_servers(std::move(servers)) {}

  Result<std::shared_ptr<providers::Provider>> provider_for_session(const Session&) override {
    return one_step();
  }
  Result<daemon::SessionDefaults> session_defaults() override {
    return daemon::SessionDefaults{"mock", "mock", std::string(kModeAsk)};
  }
  std::map<std::string, McpServerConfig> mcp_servers() override { return m_servers; }
  Result<pricing::PriceTable> prices() override { return pricing::shipped_prices(); }

 private:
  const std::map<std::string, McpServerConfig> m_servers;
};

// Never asked: the script calls no tool.
class NoWaiter final : public agent::ApprovalWaiter {
 public:
  agent::ApprovalOutcome wait(const Approval&, std::stop_token) override { return agent::Ended{}; }
};

Session new_session(Store& store) {
  return must(start_session(store, "bench", bench::scratch().string(), kModeAsk, "mock", "mock"));
}

void BM_StartRunToRunNotice(benchmark::State& state) {
  Store store = bench::open_fresh("server.db");
  auto server =
      must(daemon::SessionServer::create(store, bench::scratch(), std::make_shared<BenchHost>()));
  auto notices = server->subscribe();
  for (auto _ : state) {
    Session session = new_session(store);
    auto start = Clock::now();
    must(server->start_run(session.id, std::string("hello")));
    for (;;) {
      auto item = notices.recv();
      if (item.status != BroadcastStatus::Value)
        continue;
      if (item.value->find(R"("event":"run")") != std::string::npos)
        break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}
BENCHMARK(BM_StartRunToRunNotice)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);

void BM_RunUserMessageDirect(benchmark::State& state) {
  Store store = bench::open_fresh("direct.db");
  auto waiter = std::make_shared<NoWaiter>();
  for (auto _ : state) {
    Session session = new_session(store);
    auto start = Clock::now();
    std::unique_ptr<agent::Agent> made =
        must(agent::Agent::make(store, one_step(), waiter, bench::scratch()));
    agent::Agent& agent = *made;
    agent.prices = pricing::shipped_prices();
    must(agent::run_user_message(agent, session.id, "hello", {}));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}
BENCHMARK(BM_RunUserMessageDirect)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);

// The stand-in of the MCP client's tests, as a user's server configured in config.json.
std::map<std::string, McpServerConfig> one_stdio_server() {
  McpServerConfig config;
  config.command = "/usr/bin/python3";
  config.args = {BRENVIK_SOURCE_DIR "/core/mcp/tests/stand_in_server.py", "plain"};
  return {{"stand-in", config}};
}

// Waits for the first notice holding `marker` (a compact JSON fragment).
void wait_notice(BroadcastReceiver<std::string>& notices, std::string_view marker) {
  for (;;) {
    auto item = notices.recv();
    if (item.status == BroadcastStatus::Value && item.value->find(marker) != std::string::npos)
      return;
  }
}

void BM_SendToMessageNotice(benchmark::State& state) {
  const bool with_server = state.range(0) == 1;
  Store store = bench::open_fresh(with_server ? "send-mcp.db" : "send.db");
  auto host =
      with_server ? std::make_shared<BenchHost>(one_stdio_server()) : std::make_shared<BenchHost>();
  auto server = must(daemon::SessionServer::create(store, bench::scratch(), host));
  auto notices = server->subscribe();
  for (auto _ : state) {
    Session session = new_session(store);
    auto start = Clock::now();
    must(server->start_run(session.id, std::string("hello")));
    wait_notice(notices, "\"kind\":\"" + std::string(kind::kMsgUser) + "\"");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    wait_notice(notices, R"("event":"run")");
  }
}
BENCHMARK(BM_SendToMessageNotice)
    ->ArgName("servers")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(100);

// Waits for the "run" notice of the session.
void wait_run_end(BroadcastReceiver<std::string>& notices, const std::string& session) {
  for (;;) {
    auto item = notices.recv();
    if (item.status == BroadcastStatus::Value &&
        item.value->find(R"("event":"run")") != std::string::npos &&
        item.value->find("\"" + session + "\"") != std::string::npos)
      return;
  }
}

double median_of(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples.empty() ? 0 : samples[samples.size() / 2];
}

// Keeps the long session's runs from compacting it (a summary is not what is measured).
struct NoCompaction {
  NoCompaction() { ::setenv("BRENVIK_CONTEXT_LIMIT", "1000000000000", 1); }
  ~NoCompaction() { ::unsetenv("BRENVIK_CONTEXT_LIMIT"); }
};

void BM_SendAnswerLongBesideNew(benchmark::State& state) {
  NoCompaction no_compaction;
  Store store = bench::open_fresh("answer.db");
  const std::string long_session = new_session(store).id;
  for (int64_t n = 0, events = 1; events < 10'000;) {
    must(store.write([&](StoreTransaction& tx) -> Result<void> {
      for (int k = 0; k < 500 && events < 10'000; ++k, ++n) {
        TRY(bench::record_exchange(tx, long_session, n));
        events += bench::exchange_events(n);
      }
      return {};
    }));
  }
  auto server =
      must(daemon::SessionServer::create(store, bench::scratch(), std::make_shared<BenchHost>()));
  auto notices = server->subscribe();
  std::vector<double> in_long, in_new;
  for (auto _ : state) {
    double both = 0;
    for (bool longer : {true, false}) {
      const std::string session = longer ? long_session : new_session(store).id;
      auto start = Clock::now();
      must(server->start_run(session, std::string("hello")));
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      (longer ? in_long : in_new).push_back(ms);
      both += ms;
      wait_run_end(notices, session);
    }
    state.SetIterationTime(both / 1e3);
  }
  state.counters["long_p50_ms"] = median_of(in_long);
  state.counters["new_p50_ms"] = median_of(in_new);
}
BENCHMARK(BM_SendAnswerLongBesideNew)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);

constexpr int kNotices = 100'000;
constexpr int kReceivers = 4;

void BM_BroadcastToFourReceivers(benchmark::State& state) {
  const std::string notice(200, 'n');
  for (auto _ : state) {
    Broadcast<std::string> channel(daemon::kNoticeCapacity);
    std::vector<BroadcastReceiver<std::string>> receivers;
    for (int r = 0; r < kReceivers; ++r)
      receivers.push_back(channel.subscribe());
    std::vector<std::jthread> threads;
    for (int r = 0; r < kReceivers; ++r)
      threads.emplace_back([&rx = receivers[r]] {
        uint64_t seen = 0;
        while (seen < kNotices) {
          auto item = rx.recv();
          if (item.status == BroadcastStatus::Value)
            seen += 1;
          else if (item.status == BroadcastStatus::Lost)
            seen += item.lost;
          else
            return;
        }
      });
    for (int i = 0; i < kNotices; ++i)
      channel.send(notice);
    threads.clear();
  }
  state.SetItemsProcessed(state.iterations() * kNotices);
}
BENCHMARK(BM_BroadcastToFourReceivers)->UseRealTime()->Unit(benchmark::kMillisecond);

// The baseline: a queue per consumer, each notice copied into every queue.
void BM_MutexDequePerConsumer(benchmark::State& state) {
  const std::string notice(200, 'n');
  struct Queue {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> items;
  };
  for (auto _ : state) {
    std::vector<Queue> queues(kReceivers);
    std::vector<std::jthread> threads;
    for (int r = 0; r < kReceivers; ++r)
      threads.emplace_back([&q = queues[r]] {
        for (int seen = 0; seen < kNotices; ++seen) {
          std::unique_lock lock(q.mutex);
          q.changed.wait(lock, [&] { return !q.items.empty(); });
          benchmark::DoNotOptimize(q.items.front().size());
          q.items.pop_front();
        }
      });
    for (int i = 0; i < kNotices; ++i)
      for (Queue& q : queues) {
        {
          std::lock_guard lock(q.mutex);
          q.items.push_back(notice);
        }
        q.changed.notify_one();
      }
    threads.clear();
  }
  state.SetItemsProcessed(state.iterations() * kNotices);
}
BENCHMARK(BM_MutexDequePerConsumer)->UseRealTime()->Unit(benchmark::kMillisecond);

void print_summary(const bench::BaselineReporter& r) {
  std::printf("Figures against baselines measured in this run:\n");
  r.print_ratio("BM_StartRunToRunNotice", "BM_RunUserMessageDirect");
  std::printf("  (goal: at most 1.10x)\n");
  r.print_ratio("BM_BroadcastToFourReceivers", "BM_MutexDequePerConsumer");
  auto none = r.seconds("BM_SendToMessageNotice/servers:0");
  auto one = r.seconds("BM_SendToMessageNotice/servers:1");
  if (none && one)
    std::printf(
        "send -> msg.user notice: %.3f ms with one stdio MCP server, %.3f ms with none: "
        "%.2fx (goal: at most 1.10x + 5 ms, that is %.3f ms)\n",
        *one * 1e3, *none * 1e3, *one / *none, (*none * 1.1 + 0.005) * 1e3);
  auto in_long = r.counter("BM_SendAnswerLongBesideNew", "long_p50_ms");
  auto in_new = r.counter("BM_SendAnswerLongBesideNew", "new_p50_ms");
  if (in_long && in_new)
    std::printf(
        "start_run's answer to a message: %.2f ms at the median in a session of 10,000 events "
        "beside %.2f ms in a new session: %.2fx (goal: at most 1.5x)\n",
        *in_long, *in_new, *in_long / *in_new);
}

}  // namespace
}  // namespace brenvik

int main(int argc, char** argv) {
  brenvik::bench::ScratchCleanup cleanup;
  return brenvik::bench::run_benchmarks(argc, argv, brenvik::print_summary);
}
