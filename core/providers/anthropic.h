#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/http_client.h"
#include "core/providers/anthropic_stream.h"
#include "core/providers/provider.h"

namespace brenvik::providers {

inline constexpr std::string_view kAnthropicBaseUrl = "https://api.anthropic.com";
inline constexpr std::string_view kAnthropicVersion = "2026-10-21";
inline constexpr std::string_view kAnthropicBeta = "server-side-fallback-2026-07-01";

// The body of a Messages API request: compact JSON with the members of every object, at every
// depth, in ascending byte order of their names. Opaque parts of other providers are left out.
std::string anthropic_request_body(const ChatRequest& request);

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

}  // namespace brenvik::providers
