// The policy decision with 1, 100 and 1,000 grants, where only the last grant covers the action
// so that the whole list is walked. The baseline is the least any such walk costs: comparing the
// action's path with every grant's root as plain strings, measured in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "ledger/policy.h"

namespace brenvik {
namespace {

constexpr int64_t kNow = 1'700'000'000'000;

std::vector<Grant> grants_with_last_covering(size_t count) {
  std::vector<Grant> grants;
  grants.reserve(count);
  for (size_t i = 0; i + 1 < count; ++i) {
    Grant g{"g_" + std::to_string(i),
            Scope{Scope::Path{"/home/user/other/" + std::to_string(i), true}},
            kNow + 60'000,
            100,
            3,
            false};
    grants.push_back(std::move(g));
  }
  grants.push_back(Grant{"g_last", Scope{Scope::Path{"/home/user/work", true}}, std::nullopt,
                         std::nullopt, 0, false});
  return grants;
}

PolicyAction write_action() {
  return PolicyAction{"write_file", PathTarget{"/home/user/work/src/main.cc"}, false, true,
                      Risk::WriteReversible};
}

void BM_DecidePolicy(benchmark::State& state) {
  auto grants = grants_with_last_covering(static_cast<size_t>(state.range(0)));
  PolicyAction action = write_action();
  for (auto _ : state)
    benchmark::DoNotOptimize(decide_policy(Mode::Autonomous, grants, action, kNow));
}
BENCHMARK(BM_DecidePolicy)->Arg(1)->Arg(100)->Arg(1000);

void BM_BaselineCompareRoots(benchmark::State& state) {
  auto grants = grants_with_last_covering(static_cast<size_t>(state.range(0)));
  std::vector<std::string> roots;
  for (const auto& g : grants)
    roots.push_back(std::get<Scope::Path>(g.scope.value).root);
  std::string path = std::get<PathTarget>(write_action().target).path;
  for (auto _ : state) {
    size_t hits = 0;
    for (const auto& root : roots)
      hits += path.compare(0, root.size(), root) == 0;
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_BaselineCompareRoots)->Arg(1)->Arg(100)->Arg(1000);

}  // namespace
}  // namespace brenvik

int main(int argc, char** argv) {
  return brenvik::bench::run_benchmarks(argc, argv, [](const auto& r) {
    std::printf("Against plain string comparison of every root in this run:\n");
    for (const char* n : {"1", "100", "1000"})
      r.print_ratio(std::string("BM_DecidePolicy/") + n,
                    std::string("BM_BaselineCompareRoots/") + n);
  });
}
