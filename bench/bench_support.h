#pragma once

// What every benchmark program shares: a reporter that keeps each run so the program can print
// its figures beside baselines measured in the same run, and OpenSSL's bare Ed25519 verify.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ledger/keys.h"

namespace brenvik::bench {

// Shows the rows through the library's own display reporter (made after benchmark::Initialize read
// the flags), so that they are coloured only where the library colours them, never in a file or a
// pipe; keeps each run for the summary printed after them.
class BaselineReporter : public benchmark::BenchmarkReporter {
 public:
  using Summary = std::function<void(const BaselineReporter&)>;

  explicit BaselineReporter(Summary summary)
      : m_display(benchmark::CreateDefaultDisplayReporter()), m_summary(std::move(summary)) {}

  bool ReportContext(const Context& context) override { return m_display->ReportContext(context); }

  void ReportRuns(const std::vector<Run>& runs) override {
    m_display->ReportRuns(runs);
    m_runs.insert(m_runs.end(), runs.begin(), runs.end());
  }

  void Finalize() override {
    m_display->Finalize();
    std::printf("\n");
    m_summary(*this);
  }

  const std::vector<Run>& runs() const { return m_runs; }

  // Seconds per iteration of the benchmark of that name (or that name followed by "/..."): the
  // median of its repetitions when it was repeated, as the first of them may be a cold start.
  std::optional<double> seconds(std::string_view name) const {
    const Run* chosen = nullptr;
    for (const auto& run : m_runs) {
      std::string full = run.run_name.str();
      if (run.iterations <= 0 || (full != name && !full.starts_with(std::string(name) + "/")))
        continue;
      if (run.run_type != Run::RT_Aggregate) {
        chosen = chosen != nullptr ? chosen : &run;
      } else if (run.aggregate_name == "median") {
        chosen = &run;
        break;
      }
    }
    if (chosen == nullptr)
      return std::nullopt;
    return chosen->real_accumulated_time / static_cast<double>(chosen->iterations);
  }

  std::optional<double> counter(std::string_view name, const std::string& counter) const {
    for (const auto& run : m_runs) {
      std::string full = run.benchmark_name();
      if (full != name && !full.starts_with(std::string(name) + "/"))
        continue;
      auto found = run.counters.find(counter);
      if (found != run.counters.end())
        return found->second.value;
    }
    return std::nullopt;
  }

  // "name   1.23x the time of base", when both ran.
  void print_ratio(std::string_view name, std::string_view base) const {
    auto a = seconds(name);
    auto b = seconds(base);
    if (a && b && *b > 0)
      std::printf("%-32.*s %.2fx the time of %.*s\n", static_cast<int>(name.size()), name.data(),
                  *a / *b, static_cast<int>(base.size()), base.data());
  }

 private:
  benchmark::BenchmarkReporter* m_display;  // the library's, which it keeps for the program's life
  Summary m_summary;
  std::vector<Run> m_runs;
};

// The body of each benchmark program's main().
inline int run_benchmarks(int argc, char** argv, BaselineReporter::Summary summary) {
  benchmark::Initialize(&argc, argv);
  BaselineReporter reporter(std::move(summary));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

// One fixed key, so runs can be compared.
inline SigningKey bench_key() {
  auto key = parse_signing_key(std::string(64, '7'));
  if (!key)
    std::abort();
  return *key;
}

// The baseline of every signature check: OpenSSL verifying 32 bytes with a ready key.
inline void BM_OpenSslEd25519Verify(benchmark::State& state) {
  SigningKey key = bench_key();
  std::array<uint8_t, 32> msg{};
  Signature sig = key.sign(std::string_view(reinterpret_cast<const char*>(msg.data()), 32));
  EVP_PKEY* pkey =
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.public_key().data(), 32);
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey);
    benchmark::DoNotOptimize(EVP_DigestVerify(ctx, sig.data(), sig.size(), msg.data(), msg.size()));
    EVP_MD_CTX_free(ctx);
  }
  EVP_PKEY_free(pkey);
  state.SetItemsProcessed(state.iterations());
}

}  // namespace brenvik::bench
