// One confined run of /bin/true (the helper, Landlock, the socket filter, then the program)
// beside a direct run of it through the same runner, measured in the same process.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "bench/bench_support.h"
#include "core/sandbox/runner.h"

namespace brenvik::sandbox {
namespace {

ProcessRequest true_request() {
  return ProcessRequest{.program = "/bin/true",
                        .cwd = std::filesystem::temp_directory_path(),
                        .timeout = std::chrono::seconds(30)};
}

void run_or_stop(benchmark::State& state, const ProcessRequest& req, Confinement sandbox) {
  auto out = run_sandboxed(req);
  if (!out || out->code != 0 || out->sandbox != sandbox)
    state.SkipWithError(out ? "unexpected result" : out.error().message().c_str());
}

void BM_DirectTrue(benchmark::State& state) {
  auto req = true_request();
  for (auto _ : state)
    run_or_stop(state, req, Confinement::kNone);
}
BENCHMARK(BM_DirectTrue)->UseRealTime();

void BM_ConfinedTrue(benchmark::State& state) {
  if (!probe_landlock()) {
    state.SkipWithError("Landlock is not available on this kernel");
    return;
  }
  auto req = true_request();
  req.policy = SandboxPolicy{{}, {}, {std::filesystem::temp_directory_path()}, false};
  for (auto _ : state)
    run_or_stop(state, req, Confinement::kLandlock);
}
BENCHMARK(BM_ConfinedTrue)->UseRealTime();

// The same confined run with the desktop program itself as the helper, as the application runs
// it: what the program links is paid at every confined start.
void BM_ProgramConfinedTrue(benchmark::State& state) {
  if (!probe_landlock()) {
    state.SkipWithError("Landlock is not available on this kernel");
    return;
  }
  auto req = true_request();
  req.policy = SandboxPolicy{{}, {}, {std::filesystem::temp_directory_path()}, false};
  const char* was = ::getenv("BRENVIK_SANDBOX_LAUNCHER");
  std::string launcher = was != nullptr ? was : BRENVIK_LAUNCHER;
  ::setenv("BRENVIK_SANDBOX_LAUNCHER", BRENVIK_PROGRAM, 1);
  for (auto _ : state)
    run_or_stop(state, req, Confinement::kLandlock);
  ::setenv("BRENVIK_SANDBOX_LAUNCHER", launcher.c_str(), 1);
}
BENCHMARK(BM_ProgramConfinedTrue)->UseRealTime();

}  // namespace
}  // namespace brenvik::sandbox

int main(int argc, char** argv) {
  // The helper's own program is the launcher: this benchmark is not it.
  ::setenv("BRENVIK_SANDBOX_LAUNCHER", BRENVIK_LAUNCHER, 0);
  return brenvik::bench::run_benchmarks(argc, argv, [](const auto& r) {
    auto confined = r.seconds("BM_ConfinedTrue");
    auto program = r.seconds("BM_ProgramConfinedTrue");
    auto direct = r.seconds("BM_DirectTrue");
    if (confined && direct)
      std::printf("A confined run of /bin/true takes %.2fx the time of a direct run\n",
                  *confined / *direct);
    if (program && direct)
      std::printf("Through the desktop program: %.2fx a direct run (goal: at most 2x)\n",
                  *program / *direct);
    if (program && confined)
      std::printf("The desktop program as helper: %.2fx the bare launcher (goal: at most 1.1x)\n",
                  *program / *confined);
  });
}
