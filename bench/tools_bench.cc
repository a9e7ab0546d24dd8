// search_files over a tree of 20,000 files (500 MB) beside grep -rIiF over the same tree, both
// reading from the page cache; and an http_request to a server on this computer beside a bare
// GET of the HTTP client, each with a client of its own, as the tool makes one per request.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "core/http/http_client.h"
#include "core/tools/executor.h"
#include "core/tools/web_tool.h"
#include "store/open.h"

namespace brenvik::tools {
namespace {

namespace fs = std::filesystem;

// 100 folders of 200 files at 25,000 bytes make 20,000 files and 500,000,000 bytes; both search
// benchmarks report this product per iteration.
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
    // Appends whole lines while they fit, then pads with newlines so every file is exactly
    // kFileSize bytes.
    while (body.size() + line.size() <= kFileSize)
      body += line;
    body.resize(kFileSize, '\n');
    for (int d = 0; d < kFolders; ++d) {
      fs::path folder = workspace / ("dir" + std::to_string(d));
      fs::create_directories(folder);
      for (int f = 0; f < kFilesPerFolder; ++f) {
        std::ofstream out(folder / ("file" + std::to_string(f) + ".txt"), std::ios::binary);
        std::string text = body;
        // Files 0 and 100 of each folder match, 200 files in all. The 12-byte replacement is the
        // same length as the text it overwrites, so the size stays fixed.
        if ((d * kFilesPerFolder + f) % 100 == 0)
          text.replace(100, 12, "Needle HERE!");
        out << text;
      }
    }
    // The database sits beside the workspace, not in it, so the search does not read it.
    auto opened = open_store((root / "brenvik.db").string(), bench::bench_key());
    if (!opened)
      std::abort();
    // Held by pointer so the destructor can close it before removing the tree.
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

// Built on first use and shared by both search benchmarks.
Tree& tree() {
  static Tree made;
  return made;
}

void BM_SearchFiles(benchmark::State& state) {
  ToolContext context{.session = "s_bench",
                      .workspace = tree().workspace,
                      .data_home = tree().root / "home",
                      .store = *tree().store,
                      .graph_stale = nullptr,
                      .mcp = nullptr,
                      .vertical = nullptr};
  for (auto _ : state) {
    // The lowercase query must match "Needle HERE!", so the search has to ignore case to pass this
    // check.
    auto found = execute_tool(context, "search_files", {{"query", "needle"}}, {}, nullptr);
    if (!found || found->result.find("Needle HERE!") == std::string::npos) {
      state.SkipWithError("search failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * kFolders * kFilesPerFolder * kFileSize);
}
// Measured in wall time, run for at least 3 seconds.
BENCHMARK(BM_SearchFiles)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_GrepBaseline(benchmark::State& state) {
  // -r recurses, -I skips binary files, -i ignores case and -F takes the word literally; output is
  // discarded.
  const std::string command = "grep -rIiF needle " + tree().workspace.string() + " > /dev/null";
  for (auto _ : state) {
    // grep exits with 0 only when it finds a match, so any other status marks the run as failed.
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("grep failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * kFolders * kFilesPerFolder * kFileSize);
}
BENCHMARK(BM_GrepBaseline)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);

// A server on 127.0.0.1 answering 1 KB.
struct LocalServer {
  LocalServer() {
    server.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(1024, 'a'), "text/plain");
    });
    // Lets the system pick a free port, then listens on the thread.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::jthread([this] { server.listen_after_bind(); });
    // Polls every millisecond until the server is running, so the first request does not race its
    // start.
    while (!server.is_running())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop makes listen_after_bind return. thread, the last member, is destroyed first and joins
  // before the server goes.
  ~LocalServer() { server.stop(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

  httplib::Server server;
  int port = 0;
  std::jthread thread;
};

LocalServer& local_server() {
  static LocalServer server;
  return server;
}

void BM_HttpRequestTool(benchmark::State& state) {
  const JsonValue arguments = {{"url", local_server().url()}};
  const Resolver resolve = [](const std::string&, uint16_t) -> Result<std::vector<IpAddress>> {
    return std::vector<IpAddress>{*parse_ip_address("127.0.0.1")};
  };
  const AddressCheck allowed = [](const IpAddress&) { return false; };
  for (auto _ : state) {
    auto outcome = http_request_with(arguments, {}, resolve, allowed);
    if (!outcome || !outcome->ok) {
      state.SkipWithError("request failed");
      return;
    }
  }
}
BENCHMARK(BM_HttpRequestTool)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_BareClientGet(benchmark::State& state) {
  http::Request request;
  request.url = local_server().url();
  for (auto _ : state) {
    // A new client each iteration, as the tool makes one per request; read_body takes a byte limit
    // of 204,801.
    http::Client client(http::ClientOptions{.timeout = std::chrono::seconds(30)});
    auto response = client.send(request);
    if (!response || !response->read_body(204801)) {
      state.SkipWithError("request failed");
      return;
    }
  }
}
BENCHMARK(BM_BareClientGet)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brenvik::tools

int main(int argc, char** argv) {
  return brenvik::bench::run_benchmarks(argc, argv, [](const auto& r) {
    // grep's time over search_files' time: a search taking twice as long as grep reads at 0.5 of
    // grep's rate.
    auto search = r.seconds("BM_SearchFiles");
    auto grep = r.seconds("BM_GrepBaseline");
    if (search && grep)
      std::printf("search_files reads at %.2f of grep's rate (goal: at least 0.5)\n",
                  *grep / *search);
    r.print_ratio("BM_HttpRequestTool", "BM_BareClientGet");
    std::printf("(goal for http_request: at most 1.5x)\n");
  });
}
