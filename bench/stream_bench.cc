// Stream parsing as the user feels it: the event-stream reader and each provider's event handling
// over a 10 MB recorded-style stream fed in random chunk sizes, beside a plain memchr line split
// of the same bytes measured in the same run. A reader that re-scanned its buffer would fall
// behind quadratically on the long-line stream.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>

#include "bench/bench_support.h"
#include "core/providers/anthropic_stream.h"
#include "core/providers/http_answer.h"
#include "core/providers/openai_stream.h"
#include "core/providers/sse.h"

namespace brenvik {
namespace {

constexpr size_t kStreamBytes = 10u << 20;

std::string build(const std::string& head, const std::string& event, const std::string& tail) {
  std::string body = head;
  while (body.size() < kStreamBytes)
    body += event;
  return body + tail;
}

const std::string& anthropic_stream() {
  static const std::string body = build(
      "event: message_start\ndata: "
      "{\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\",\"model\":"
      "\"claude\",\"usage\":{\"input_tokens\":10}}}\n\ndata: "
      "{\"type\":\"content_block_start\",\"index\":0,"
      "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n",
      "event: content_block_delta\ndata: "
      "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":"
      "\"text_delta\",\"text\":\"caf\xC3\xA9 words \"}}\n\n: ping\n\n",
      "data: "
      "{\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{\"output_"
      "tokens\":9}}\n\ndata: {\"type\":\"message_stop\"}\n\n");
  return body;
}

const std::string& openai_stream() {
  static const std::string body = build(
      "",
      "data: "
      "{\"id\":\"chatcmpl-1\",\"model\":\"m\",\"choices\":[{\"index\":0,\"delta\":{\"content\":"
      "\"caf\xC3\xA9 words \"},\"finish_reason\":null}]}\r\n\r\n",
      "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\r\n\r\ndata: "
      "[DONE]\r\n\r\n");
  return body;
}

// One data line of 10 MB: the case where re-scanning the unfinished line would be quadratic.
const std::string& long_line_stream() {
  static const std::string body = "data: \"" + std::string(kStreamBytes, 'x') + "\"\n";
  return body;
}

// The same random cut for every run of a benchmark.
std::vector<std::string_view> cut(const std::string& body, size_t max_chunk) {
  std::mt19937 random(7);
  std::uniform_int_distribution<size_t> size(1, max_chunk);
  std::vector<std::string_view> chunks;
  for (size_t at = 0; at < body.size();) {
    size_t n = std::min(size(random), body.size() - at);
    chunks.push_back(std::string_view(body).substr(at, n));
    at += n;
  }
  return chunks;
}

providers::ChunkReader reader_over(const std::vector<std::string_view>& chunks) {
  return [&chunks, i = size_t{0}]() mutable -> Result<std::optional<std::string>> {
    if (i == chunks.size())
      return std::nullopt;
    return std::string(chunks[i++]);
  };
}

void BM_MemchrLineSplit(benchmark::State& state, const std::string* body) {
  for (auto _ : state) {
    size_t lines = 0;
    const char* at = body->data();
    const char* end = at + body->size();
    while (const void* found = std::memchr(at, '\n', static_cast<size_t>(end - at))) {
      at = static_cast<const char*>(found) + 1;
      ++lines;
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body->size()));
}

// The reader alone: every data line found and handed over, nothing parsed.
void BM_SseReader(benchmark::State& state, const std::string* body) {
  auto chunks = cut(*body, static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    providers::SseReader reader(reader_over(chunks));
    size_t lines = 0;
    while (auto payload = reader.next_data()) {
      if (!*payload)
        break;
      ++lines;
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body->size()));
}

// Full event handling as a call does it: lines, one JSON pass per event, the service's parser.
template <typename Stream>
void BM_Events(benchmark::State& state, const std::string* body) {
  auto chunks = cut(*body, static_cast<size_t>(state.range(0)));
  providers::TextSink sink = [](std::string_view fragment) {
    benchmark::DoNotOptimize(fragment.data());
  };
  for (auto _ : state) {
    providers::SseReader reader(reader_over(chunks));
    Stream stream;
    benchmark::DoNotOptimize(providers::read_answer(reader, stream, sink));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body->size()));
}

void BM_AnthropicEvents(benchmark::State& state) {
  BM_Events<providers::AnthropicStream>(state, &anthropic_stream());
}

void BM_OpenAiChunks(benchmark::State& state) {
  BM_Events<providers::OpenAiStream>(state, &openai_stream());
}

BENCHMARK_CAPTURE(BM_MemchrLineSplit, anthropic, &anthropic_stream())
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SseReader, anthropic, &anthropic_stream())
    ->Arg(16384)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnthropicEvents)->Arg(16384)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MemchrLineSplit, openai, &openai_stream())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SseReader, openai, &openai_stream())
    ->Arg(16384)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenAiChunks)->Arg(16384)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MemchrLineSplit, long_line, &long_line_stream())
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SseReader, long_line, &long_line_stream())
    ->Arg(16384)
    ->Arg(256)
    ->Unit(benchmark::kMillisecond);

// Prints each figure in MB/s and as a multiple of the memchr split of the same bytes.
void print_summary(const bench::BaselineReporter& r) {
  std::vector<std::pair<std::string, double>> rates;
  for (const auto& run : r.runs()) {
    auto bytes = run.counters.find("bytes_per_second");
    if (bytes != run.counters.end())
      rates.emplace_back(run.benchmark_name(), bytes->second.value);
  }
  std::map<std::string, double> baseline;
  for (const auto& [name, rate] : rates)
    if (name.starts_with("BM_MemchrLineSplit/"))
      baseline[name.substr(name.find('/') + 1)] = rate;
  std::printf("Throughput beside a memchr line split of the same stream in this run:\n");
  for (const auto& [name, rate] : rates) {
    std::string stream = name.find("Anthropic") != std::string::npos ? "anthropic"
                         : name.find("OpenAi") != std::string::npos
                             ? "openai"
                             : name.substr(name.find('/') + 1);
    stream = stream.substr(0, stream.find('/'));
    double base = baseline.count(stream) ? baseline[stream] : 0;
    std::printf(
        "%-40s %9.1f MB/s  %s\n", name.c_str(), rate / 1e6,
        base > 0
            ? ("1/" + std::to_string(static_cast<int>(base / rate + 0.5)) + " of memchr").c_str()
            : "");
  }
}

}  // namespace
}  // namespace brenvik

int main(int argc, char** argv) {
  return brenvik::bench::run_benchmarks(argc, argv, brenvik::print_summary);
}
