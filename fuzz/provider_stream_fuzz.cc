// Both providers' stream handling over any event stream: errors are values, never a crash, an
// out-of-range write or an unbounded allocation, and a whole answer always converts.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/message.h"
#include "core/providers/anthropic_stream.h"
#include "core/providers/openai_stream.h"
#include "core/providers/sse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  // Hands over the whole body on the first call and reports the end on every later call. The
  // mutable `done` flag does this, and an empty body ends the stream at once.
  auto reader = [&body, done = false]() mutable -> brenvik::Result<std::optional<std::string>> {
    if (done || body.empty())
      return std::nullopt;
    done = true;
    return body;
  };
  std::string streamed;
  brenvik::providers::TextSink sink = [&streamed](std::string_view fragment) {
    streamed += fragment;
  };

  brenvik::providers::AnthropicStream anthropic;
  brenvik::providers::OpenAiStream openai;
  bool anthropic_ok = true;
  bool openai_ok = true;
  brenvik::providers::SseReader sse(reader);
  brenvik::JsonTape event;
  // Each data payload is decoded into the one shared JsonTape and fed to both decoders. A payload
  // that read_sse_data rejects is skipped, not treated as a failure.
  while (true) {
    auto payload = sse.next_data();
    if (!payload || !*payload)
      break;
    if (!brenvik::providers::read_sse_data(**payload, event))
      continue;
    // Once a decoder returns an error, `&&` short-circuits and that decoder gets no further
    // events. Its finish() is then never checked.
    anthropic_ok = anthropic_ok && anthropic.apply(event.root(), sink).has_value();
    openai_ok = openai_ok && openai.apply(event.root(), sink).has_value();
  }
  if (anthropic_ok) {
    auto response = anthropic.finish();
    // After a clean stream, the cut-short error is the only failure allowed from Anthropic's
    // finish(). The OpenAI decoder's finish() may fail in any way.
    if (!response && response.error().message() != brenvik::providers::kAnswerCutShort)
      brenvik::fatal("a finished Anthropic answer does not convert");
    if (response)
      brenvik::serialize_parts(response->parts);
  }
  if (openai_ok) {
    auto response = openai.finish();
    if (response)
      brenvik::serialize_parts(response->parts);
  }
  return 0;
}
