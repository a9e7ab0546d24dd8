/*
 * Turns a ChatRequest into the OpenAI chat-completions format and sends it, streamed, through
 * call_service into an OpenAiStream. chat_messages flattens each message's parts into chat
 * messages. openai_request_body adds the model, the limits and the tools.
 * OpenAiCompatibleProvider::stream adds the URL, an optional bearer key and a clearer error for
 * models that reject tools.
 */
#include "core/providers/openai.h"

#include <utility>

#include "core/providers/http_answer.h"

namespace brenvik::providers {

namespace {

constexpr std::string_view kSuggestedToolModel = "llama3.2";

JsonValue tool_call_to_json(const ToolUsePart& use) {
  // The arguments go as JSON text inside a string, so the input is serialized here.
  return {{"function", {{"arguments", to_json_text(use.input)}, {"name", use.name}}},
          {"id", use.id},
          {"type", "function"}};
}

}  // namespace

JsonValue chat_messages(const ChatRequest& request) {
  JsonValue out = JsonValue::array();
  out.push_back({{"content", request.system}, {"role", "system"}});
  for (const Message& message : request.messages) {
    std::string text = joined_text(message.parts);
    // An assistant message sends its joined text as content and its tool uses as tool_calls; its
    // other parts are not sent.
    if (message.role == Role::Assistant) {
      JsonValue chat = {{"content", text}, {"role", "assistant"}};
      JsonValue calls = JsonValue::array();
      for (const Part& part : message.parts)
        if (const auto* use = std::get_if<ToolUsePart>(&part))
          calls.push_back(tool_call_to_json(*use));
      if (!calls.empty())
        chat["tool_calls"] = std::move(calls);
      out.push_back(std::move(chat));
      continue;
    }
    // For other roles, each tool result becomes its own "tool" message, placed before the
    // message's text, which goes as "user". A message with two results and the text "go on" yields
    // two tool messages and then one user message; a message with neither yields nothing.
    for (const Part& part : message.parts) {
      if (const auto* result = std::get_if<ToolResultPart>(&part)) {
        std::string content = result->is_error ? "ERROR: " + result->content : result->content;
        out.push_back({{"content", content}, {"role", "tool"}, {"tool_call_id", result->id}});
      }
    }
    if (!text.empty())
      out.push_back({{"content", text}, {"role", "user"}});
  }
  return out;
}

std::string openai_request_body(const ChatRequest& request) {
  JsonValue body = {{"max_tokens", request.max_tokens},
                    {"messages", chat_messages(request)},
                    {"model", request.model},
                    {"stream", true},
                    {"stream_options", {{"include_usage", true}}}};
  // The tools member is left out entirely when there are no tools.
  if (!request.tools.empty()) {
    JsonValue tools = JsonValue::array();
    for (const ToolSpec& tool : request.tools)
      tools.push_back({{"function",
                        {{"description", tool.description},
                         {"name", tool.name},
                         {"parameters", tool.input_schema}}},
                       {"type", "function"}});
    body["tools"] = std::move(tools);
  }
  return to_json_text(body);
}

OpenAiCompatibleProvider::OpenAiCompatibleProvider(std::string base_url,
                                                   std::optional<std::string> api_key)
    : m_base_url(std::move(base_url)),
      m_api_key(std::move(api_key)),
      m_client(service_client_options(m_base_url)) {
  while (!m_base_url.empty() && m_base_url.back() == '/')
    m_base_url.pop_back();
}

Result<ChatResponse> OpenAiCompatibleProvider::stream(const ChatRequest& request,
                                                      const TextSink& sink, std::stop_token stop) {
  ServiceCall call;
  call.request.method = "POST";
  call.request.url = m_base_url + "/chat/completions";
  call.request.headers = {{"content-type", "application/json"}};
  if (m_api_key)
    call.request.headers.push_back({"authorization", "Bearer " + *m_api_key});
  call.request.body = openai_request_body(request);
  // Errors name the base URL with any credentials taken out.
  call.answered_by = http::url_without_credentials(m_base_url);
  call.send_failed = "request to " + call.answered_by + " failed";
  // The lambda holds request by reference, which stays valid because call_service runs to its end
  // within this call.
  call.explain_failure = [&request](const std::string& body) -> std::optional<Error> {
    if (body.find("does not support tools") == std::string::npos)
      return std::nullopt;
    return Error("the model `" + request.model +
                 "` cannot use tools, which Brenvik needs to read and change files. Run `brenvik "
                 "init --choose` to pick another model, or download one that can: `ollama pull " +
                 std::string(kSuggestedToolModel) + "`");
  };
  OpenAiStream answer;
  return call_service(m_client, call, answer, sink, std::move(stop));
}

}  // namespace brenvik::providers
