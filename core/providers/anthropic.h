#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/http_client.h"
#include "core/providers/provider.h"

namespace brenvik {

inline constexpr std::string_view kAnthropicBaseUrl = "https://api.anthropic.com";
inline constexpr std::string_view kAnthropicVersion = "2026-10-21";
inline constexpr std::string_view kAnthropicBeta = "server-side-fallback-2026-07-01";

// The body of a Messages API request: compact JSON with the members of every object, at every
// depth, in ascending byte order of their names. Opaque parts of other providers are left out.
std::string anthropic_request_body(const ChatRequest& request);

// Rebuilds one answer from the events of a Messages API stream, handing text to the sink as it
// comes. Unknown events, unknown deltas and events for positions without a block are ignored.
class AnthropicStream {
 public:
  // Fails on an "error" event, on tool arguments that are not JSON at their block's stop, on a
  // block index far past the blocks so far, and on an answer past the size bounds (every block,
  // delta, signature and usage object kept counts).
  Result<void> apply(const JsonValue& event, const TextSink& sink);

  // The answer rebuilt so far.
  ChatResponse finish() const;

 private:
  Result<void> start_block(size_t position, const JsonValue& event);
  Result<void> apply_delta(size_t position, const JsonValue& event, const TextSink& sink);
  Result<void> finish_tool_input(size_t position);
  Result<void> count_bytes(size_t bytes);

  std::vector<JsonValue> m_blocks;
  std::vector<std::string> m_partial_inputs;  // as long as m_blocks
  std::string m_model;
  std::string m_stop;
  std::optional<std::string> m_message_id;
  JsonValue m_usage = JsonValue::object();
  size_t m_bytes = 0;
};

// The Provider for the Anthropic Messages API: one streamed POST to "{base}/v1/messages" per
// call, no time limit, connections pooled and reused.
class AnthropicProvider final : public Provider {
 public:
  // `base_url` is used unchanged (no slash added or removed); absent: the public endpoint.
  explicit AnthropicProvider(std::string api_key,
                             std::optional<std::string> base_url = std::nullopt);

  std::string_view name() const override { return "anthropic"; }
  Result<ChatResponse> stream(const ChatRequest& request, const TextSink& sink,
                              std::stop_token stop = {}) override;

  const std::string& base_url() const { return m_base_url; }

 private:
  std::string m_api_key;
  std::string m_base_url;
  http::Client m_client;
};

}  // namespace brenvik
