// The event-stream reader over any bytes: it never fails on content, and how the body is cut
// into chunks never changes the values it gives.
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/providers/sse.h"

namespace {

std::vector<std::string> values_of(std::deque<std::string> chunks) {
  brenvik::providers::SseReader reader([&chunks]() -> brenvik::Result<std::optional<std::string>> {
    if (chunks.empty())
      return std::nullopt;
    std::string chunk = std::move(chunks.front());
    chunks.pop_front();
    return chunk;
  });
  std::vector<std::string> values;
  while (true) {
    auto value = reader.next_json();
    if (!value)
      brenvik::fatal("the reader failed on content: " + value.error().message());
    if (!*value)
      return values;
    values.push_back(brenvik::to_json_text(**value));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0)
    return 0;
  // The first byte seeds the chunk sizes, the rest is the body.
  unsigned seed = data[0];
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  std::deque<std::string> cut;
  for (size_t at = 0; at < body.size();) {
    seed = seed * 1103515245u + 12345u;
    size_t n = std::min<size_t>(1 + (seed >> 16) % 17, body.size() - at);
    cut.emplace_back(body.substr(at, n));
    at += n;
  }
  std::deque<std::string> whole;
  if (!body.empty())
    whole.emplace_back(body);
  if (values_of(std::move(cut)) != values_of(std::move(whole)))
    brenvik::fatal("chunking changed the values");
  return 0;
}
