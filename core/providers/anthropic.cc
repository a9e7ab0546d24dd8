/*
 * Builds the JSON body of a streamed Messages API request from a ChatRequest and sends it through
 * call_service, which feeds the answer's events into a fresh AnthropicStream. part_to_block turns
 * each Part into one content block. anthropic_request_body wraps those blocks into messages and
 * adds the tools and settings. AnthropicProvider::stream adds the URL and headers. The provider
 * keeps only its key, its base URL and a client built from that URL.
 */
#include "core/providers/anthropic.h"

#include <utility>

#include "core/providers/http_answer.h"

namespace brenvik::providers {

namespace {

// Returns nullopt for an opaque part of another provider, so the caller drops it. A part of none
// of the first three kinds is read as an OpaquePart.
std::optional<JsonValue> part_to_block(const Part& part) {
  if (const auto* text = std::get_if<TextPart>(&part))
    return JsonValue{{"text", text->text}, {"type", "text"}};
  if (const auto* use = std::get_if<ToolUsePart>(&part))
    return JsonValue{
        {"id", use->id}, {"input", use->input}, {"name", use->name}, {"type", "tool_use"}};
  if (const auto* result = std::get_if<ToolResultPart>(&part))
    return JsonValue{{"content", result->content},
                     {"is_error", result->is_error},
                     {"tool_use_id", result->id},
                     {"type", "tool_result"}};
  const auto& opaque = std::get<OpaquePart>(part);
  if (opaque.provider == "anthropic")
    return opaque.block;
  return std::nullopt;
}

}  // namespace

std::string anthropic_request_body(const ChatRequest& request) {
  JsonValue messages = JsonValue::array();
  for (const Message& message : request.messages) {
    JsonValue content = JsonValue::array();
    for (const Part& part : message.parts)
      if (auto block = part_to_block(part))
        content.push_back(std::move(*block));
    // Every message is sent, even one whose parts were all dropped; it then goes with an empty
    // content array.
    messages.push_back({{"content", std::move(content)}, {"role", role_name(message.role)}});
  }
  JsonValue tools = JsonValue::array();
  for (const ToolSpec& tool : request.tools)
    tools.push_back({{"description", tool.description},
                     {"eager_input_streaming", true},
                     {"input_schema", tool.input_schema},
                     {"name", tool.name}});
  JsonValue body = {{"fallbacks", "default"},
                    {"max_tokens", request.max_tokens},
                    {"messages", std::move(messages)},
                    {"model", request.model},
                    {"stream", true},
                    {"system", request.system},
                    {"tools", std::move(tools)}};
  return to_json_text(body);
}

// m_client is built from m_base_url, which is ready at that point only because it is declared
// before m_client; reordering the fields would hand the client an unset string.
AnthropicProvider::AnthropicProvider(std::string api_key, std::optional<std::string> base_url)
    : m_api_key(std::move(api_key)),
      m_base_url(base_url ? std::move(*base_url) : std::string(kAnthropicBaseUrl)),
      m_client(service_client_options(m_base_url)) {}

Result<ChatResponse> AnthropicProvider::stream(const ChatRequest& request, const TextSink& sink,
                                               std::stop_token stop) {
  ServiceCall call;
  call.request.method = "POST";
  call.request.url = m_base_url + "/v1/messages";
  call.request.headers = {{"x-api-key", m_api_key},
                          {"anthropic-version", std::string(kAnthropicVersion)},
                          {"anthropic-beta", std::string(kAnthropicBeta)},
                          {"content-type", "application/json"}};
  call.request.body = anthropic_request_body(request);
  call.send_failed = "request to the Anthropic API failed";
  call.answered_by = "Anthropic API";
  // Each call gets a new AnthropicStream, so no blocks, usage or stop reason carry over from an
  // earlier answer.
  AnthropicStream answer;
  return call_service(m_client, call, answer, sink, std::move(stop));
}

}  // namespace brenvik::providers
