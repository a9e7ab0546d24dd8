// One confined run of /bin/true (the helper, Landlock, the socket filter, then the program)
// beside a direct run of it through the same runner, measured in the same process; and a bare
// start of it through the spawner beside posix_spawn's, with a small and a large resident heap.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "bench/bench_support.h"
#include "core/sandbox/runner.h"
#include "core/sandbox/spawner.h"

extern char** environ;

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

// `mib` MiB of heap, every page of it written, so that it is resident while the case runs.
std::unique_ptr<char[]> resident_heap(int64_t mib) {
  size_t bytes = static_cast<size_t>(mib) << 20;
  auto heap = std::make_unique<char[]>(bytes == 0 ? 1 : bytes);
  std::memset(heap.get(), 1, bytes);
  benchmark::DoNotOptimize(heap.get());
  return heap;
}

void BM_SpawnerTrue(benchmark::State& state) {
  auto heap = resident_heap(state.range(0));
  SpawnRequest request;
  request.path = "/bin/true";
  request.argv = {"/bin/true"};
  for (auto _ : state) {
    auto child = spawn_child(request);
    if (!child) {
      state.SkipWithError(child.error().message().c_str());
      break;
    }
    auto info = child->reap();
    if (!info || info->si_code != CLD_EXITED || info->si_status != 0) {
      state.SkipWithError("/bin/true did not end well");
      break;
    }
  }
}
BENCHMARK(BM_SpawnerTrue)->ArgName("heap_mib")->Arg(4)->Arg(2048)->UseRealTime();

// The baseline: the C library's own start, which never copies the address space.
void BM_PosixSpawnTrue(benchmark::State& state) {
  auto heap = resident_heap(state.range(0));
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  for (auto _ : state) {
    pid_t pid = -1;
    int status = 0;
    if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0 ||
        ::waitpid(pid, &status, 0) != pid || status != 0) {
      state.SkipWithError("posix_spawn of /bin/true failed");
      break;
    }
  }
}
BENCHMARK(BM_PosixSpawnTrue)->ArgName("heap_mib")->Arg(4)->Arg(2048)->UseRealTime();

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
    for (const char* heap : {"4", "2048"}) {
      auto ours = r.seconds(std::string("BM_SpawnerTrue/heap_mib:") + heap);
      auto plain = r.seconds(std::string("BM_PosixSpawnTrue/heap_mib:") + heap);
      if (ours && plain)
        std::printf(
            "Starting /bin/true with %s MiB resident: %.3f ms through the spawner, "
            "%.3f ms through posix_spawn (%.2fx)\n",
            heap, *ours * 1e3, *plain * 1e3, *ours / *plain);
    }
  });
}
