#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/http_client.h"
#include "core/providers/provider.h"

namespace brenvik {

// The chat messages of a request: the system message first (also when empty), then each message
// in order. Opaque parts are never sent.
JsonValue chat_messages(const ChatRequest& request);

// The body of a streamed chat-completion request: compact JSON, members in ascending name order.
std::string openai_request_body(const ChatRequest& request);

// One tool call while it streams.
struct ToolCallAccumulator {
  std::string id;
  std::string name;
  std::string arguments;
};

// What one streamed answer has delivered so far.
class CompletionAccumulator {
 public:
  // Applies one chunk; its text goes to the sink. Fails only on a tool-call index far past the
  // calls so far or an answer past the size bounds.
  Result<void> apply(const JsonValue& chunk, const TextSink& sink);

  // The whole chat-completion object of the non-streamed shape.
  JsonValue to_completion() const;

 private:
  std::string m_text;
  std::vector<ToolCallAccumulator> m_tool_calls;
  std::string m_finish_reason;
  std::string m_model;
  std::optional<std::string> m_id;
  JsonValue m_usage;  // null until a usage object comes
  size_t m_bytes = 0;
};

// Converts a whole chat-completion object. Fails with "model returned invalid tool arguments: {}"
// when a call's arguments are not JSON.
Result<ChatResponse> completion_to_response(const JsonValue& completion);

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

}  // namespace brenvik
