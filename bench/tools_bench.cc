// search_files over a tree of 20,000 files (500 MB) beside grep -rIiF over the same tree, both
// reading from the page cache, measured in the same run.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench/bench_support.h"
#include "core/tools/executor.h"
#include "store/open.h"

namespace brenvik::tools {
namespace {

namespace fs = std::filesystem;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 200;
constexpr size_t kFileSize = 25000;

// The tree, made once per run: lines of text, a match in one file of every hundred.
struct Tree {
  Tree() {
    std::string pattern = (fs::temp_directory_path() / "brenvik-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      std::abort();
    root = pattern;
    workspace = root / "ws";
    std::string line = "The quick brown fox jumps over the lazy dog while counting sheep 42.\n";
    std::string body;
    while (body.size() + line.size() <= kFileSize)
      body += line;
    body.resize(kFileSize, '\n');
    for (int d = 0; d < kFolders; ++d) {
      fs::path folder = workspace / ("dir" + std::to_string(d));
      fs::create_directories(folder);
      for (int f = 0; f < kFilesPerFolder; ++f) {
        std::ofstream out(folder / ("file" + std::to_string(f) + ".txt"), std::ios::binary);
        std::string text = body;
        if ((d * kFilesPerFolder + f) % 100 == 0)
          text.replace(100, 12, "Needle HERE!");
        out << text;
      }
    }
    auto opened = open_store((root / "brenvik.db").string(), bench::bench_key());
    if (!opened)
      std::abort();
    store = std::make_unique<Store>(std::move(*opened));
  }
  ~Tree() {
    store.reset();
    std::error_code error;
    fs::remove_all(root, error);
  }

  fs::path root;
  fs::path workspace;
  std::unique_ptr<Store> store;
};

Tree& tree() {
  static Tree made;
  return made;
}

void BM_SearchFiles(benchmark::State& state) {
  ToolContext context{.session = "s_bench",
                      .workspace = tree().workspace,
                      .data_home = tree().root,
                      .home = std::nullopt,
                      .store = *tree().store,
                      .graph_stale = nullptr,
                      .mcp = nullptr,
                      .vertical = nullptr};
  for (auto _ : state) {
    auto found = execute_tool(context, "search_files", {{"query", "needle"}}, {}, nullptr);
    if (!found || found->result.find("Needle HERE!") == std::string::npos) {
      state.SkipWithError("search failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * kFolders * kFilesPerFolder * kFileSize);
}
BENCHMARK(BM_SearchFiles)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_GrepBaseline(benchmark::State& state) {
  const std::string command = "grep -rIiF needle " + tree().workspace.string() + " > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("grep failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * kFolders * kFilesPerFolder * kFileSize);
}
BENCHMARK(BM_GrepBaseline)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace
}  // namespace brenvik::tools

int main(int argc, char** argv) {
  brenvik::tools::tree();
  return brenvik::bench::run_benchmarks(argc, argv, [](const auto& r) {
    auto search = r.seconds("BM_SearchFiles");
    auto grep = r.seconds("BM_GrepBaseline");
    if (search && grep)
      std::printf("search_files reads at %.2f of grep's rate (goal: at least 0.33)\n",
                  *grep / *search);
  });
}
