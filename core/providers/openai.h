#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/http_client.h"
#include "core/providers/openai_stream.h"
#include "core/providers/provider.h"

namespace brenvik::providers {

// The chat messages of a request: the system message first (also when empty), then each message
// in order. Opaque parts are never sent.
JsonValue chat_messages(const ChatRequest& request);

// The body of a streamed chat-completion request: compact JSON, members in ascending name order.
std::string openai_request_body(const ChatRequest& request);

// The Provider for servers that speak OpenAI chat completions (the OpenAI API, Ollama, ...): one
// streamed POST to "{base}/chat/completions" per call, no time limit.
class OpenAiCompatibleProvider final : public Provider {
 public:
  // Every "/" at the end of `base_url` is removed.
  OpenAiCompatibleProvider(std::string base_url, std::optional<std::string> api_key);

  std::string_view name() const override { return "openai-compatible"; }
  Result<ChatResponse> stream(const ChatRequest& request, const TextSink& sink,
                              std::stop_token stop = {}) override;

  const std::string& base_url() const { return m_base_url; }

 private:
  std::string m_base_url;
  std::optional<std::string> m_api_key;
  http::Client m_client;
};

}  // namespace brenvik::providers
