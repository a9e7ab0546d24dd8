#include "core/providers/openai.h"

#include "base/id.h"
#include "base/json_reader.h"
#include "core/providers/http_answer.h"
#include "core/providers/json_access.h"
#include "core/providers/sse.h"
#include "core/providers/stream_limits.h"

namespace brenvik {

namespace {

constexpr std::string_view kSuggestedToolModel = "llama3.2";

std::string message_text(const Message& message) {
  std::string text;
  bool first = true;
  for (const Part& part : message.parts) {
    if (const auto* t = std::get_if<TextPart>(&part)) {
      if (!first)
        text += '\n';
      text += t->text;
      first = false;
    }
  }
  return text;
}

JsonValue tool_call_to_json(const ToolUsePart& use) {
  return {{"function", {{"arguments", to_json_text(use.input)}, {"name", use.name}}},
          {"id", use.id},
          {"type", "function"}};
}

std::string stop_from(const std::string& reason) {
  if (reason == "tool_calls")
    return std::string(kStopToolUse);
  if (reason == "length")
    return std::string(kStopMaxTokens);
  if (reason == "stop")
    return std::string(kStopEnd);
  return reason;
}

}  // namespace

JsonValue chat_messages(const ChatRequest& request) {
  JsonValue out = JsonValue::array();
  out.push_back({{"content", request.system}, {"role", "system"}});
  for (const Message& message : request.messages) {
    std::string text = message_text(message);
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

Result<void> CompletionAccumulator::apply(const JsonValue& chunk, const TextSink& sink) {
  if (!m_id)
    if (const std::string* id = string_member(chunk, "id"))
      m_id = *id;
  if (const std::string* model = string_member(chunk, "model"))
    m_model = *model;
  if (const JsonValue* usage = member(chunk, "usage"); usage && usage->is_object())
    m_usage = *usage;
  const JsonValue* choices = member(chunk, "choices");
  if (!choices || !choices->is_array() || choices->empty())
    return {};
  const JsonValue& choice = choices->front();
  if (const std::string* reason = string_member(choice, "finish_reason"))
    m_finish_reason = *reason;
  const JsonValue* delta = member(choice, "delta");
  if (!delta)
    return {};
  auto count = [this](size_t bytes) -> Result<void> {
    m_bytes += bytes;
    if (m_bytes > kMaxAnswerBytes)
      return fail("the model's answer is larger than " + std::to_string(kMaxAnswerBytes >> 20) +
                  " MiB");
    return {};
  };
  if (const std::string* content = string_member(*delta, "content"); content && !content->empty()) {
    TRY(count(content->size()));
    m_text += *content;
    sink(*content);
  }
  const JsonValue* calls = member(*delta, "tool_calls");
  if (!calls || !calls->is_array())
    return {};
  for (const JsonValue& call : *calls) {
    size_t entry = m_tool_calls.size();
    if (auto index = count_member(call, "index")) {
      if (*index > m_tool_calls.size() + kMaxIndexGap)
        return fail("the model sent tool call " + std::to_string(*index) + " after only " +
                    std::to_string(m_tool_calls.size()));
      entry = static_cast<size_t>(*index);
    }
    if (entry >= m_tool_calls.size()) {
      if (entry >= kMaxAnswerEntries)
        return fail("the model's answer has more than " + std::to_string(kMaxAnswerEntries) +
                    " tool calls");
      m_tool_calls.resize(entry + 1);
    }
    ToolCallAccumulator& target = m_tool_calls[entry];
    if (const std::string* id = string_member(call, "id"); id && !id->empty()) {
      TRY(count(id->size()));
      target.id = *id;
    }
    if (const JsonValue* function = member(call, "function")) {
      if (const std::string* name = string_member(*function, "name")) {
        TRY(count(name->size()));
        target.name += *name;
      }
      if (const std::string* arguments = string_member(*function, "arguments")) {
        TRY(count(arguments->size()));
        target.arguments += *arguments;
      }
    }
  }
  return {};
}

JsonValue CompletionAccumulator::to_completion() const {
  JsonValue message = {{"content", m_text}};
  if (!m_tool_calls.empty()) {
    JsonValue calls = JsonValue::array();
    for (const ToolCallAccumulator& call : m_tool_calls)
      calls.push_back({{"function",
                        {{"arguments", call.arguments.empty() ? std::string("{}") : call.arguments},
                         {"name", call.name}}},
                       {"id", call.id},
                       {"type", "function"}});
    message["tool_calls"] = std::move(calls);
  }
  JsonValue choice = {{"finish_reason", m_finish_reason}, {"message", std::move(message)}};
  return {{"choices", JsonValue::array({std::move(choice)})},
          {"id", m_id ? JsonValue(*m_id) : JsonValue()},
          {"model", m_model},
          {"usage", m_usage}};
}

Result<ChatResponse> completion_to_response(const JsonValue& completion) {
  ChatResponse response;
  const JsonValue none;
  const JsonValue* choices = member(completion, "choices");
  const JsonValue& choice =
      choices && choices->is_array() && !choices->empty() ? choices->front() : none;
  const JsonValue* message_ptr = member(choice, "message");
  const JsonValue& message = message_ptr ? *message_ptr : none;

  if (const std::string* content = string_member(message, "content"); content && !content->empty())
    response.parts.push_back(TextPart{*content});
  if (const JsonValue* calls = member(message, "tool_calls"); calls && calls->is_array()) {
    for (const JsonValue& call : *calls) {
      const JsonValue* function = member(call, "function");
      const JsonValue* arguments = function ? member(*function, "arguments") : nullptr;
      JsonValue input;
      if (arguments && arguments->is_object()) {
        input = *arguments;
      } else {
        std::string text =
            arguments && arguments->is_string() ? arguments->get<std::string>() : "{}";
        auto parsed = parse_json(text);
        if (!parsed)
          return fail("model returned invalid tool arguments: " + parsed.error().message());
        input = std::move(*parsed);
      }
      const std::string* id = string_member(call, "id");
      std::string name = function ? string_or_empty(*function, "name") : std::string();
      response.parts.push_back(ToolUsePart{id && !id->empty() ? *id : new_id("call"),
                                           std::move(name), std::move(input)});
    }
  }
  response.stop = stop_from(string_or_empty(choice, "finish_reason"));

  const JsonValue* usage_ptr = member(completion, "usage");
  const JsonValue& usage = usage_ptr ? *usage_ptr : none;
  uint64_t prompt = count_member(usage, "prompt_tokens").value_or(0);
  const JsonValue* prompt_details = member(usage, "prompt_tokens_details");
  uint64_t cached = prompt_details ? count_member(*prompt_details, "cached_tokens").value_or(0) : 0;
  response.usage.input = cached > prompt ? 0 : prompt - cached;
  response.usage.cache_read = cached;
  response.usage.output = count_member(usage, "completion_tokens").value_or(0);
  if (const JsonValue* details = member(usage, "completion_tokens_details"))
    response.usage.reasoning = count_member(*details, "reasoning_tokens");

  response.model = string_or_empty(completion, "model");
  if (const std::string* id = string_member(completion, "id"))
    response.request_id = *id;
  return response;
}

OpenAiCompatibleProvider::OpenAiCompatibleProvider(std::string base_url,
                                                   std::optional<std::string> api_key)
    : m_base_url(std::move(base_url)), m_api_key(std::move(api_key)) {
  while (!m_base_url.empty() && m_base_url.back() == '/')
    m_base_url.pop_back();
}

Result<ChatResponse> OpenAiCompatibleProvider::stream(const ChatRequest& request,
                                                      const TextSink& sink, std::stop_token stop) {
  http::Request post;
  post.method = "POST";
  post.url = m_base_url + "/chat/completions";
  post.headers = {{"content-type", "application/json"}};
  if (m_api_key)
    post.headers.push_back({"authorization", "Bearer " + *m_api_key});
  post.body = openai_request_body(request);

  auto response = m_client.send(post, stop);
  if (!response) {
    if (response.error().is(ErrorKind::Cancelled))
      return tl::unexpected(response.error());
    return tl::unexpected(response.error().context(
        "request to " + http::url_without_credentials(m_base_url) + " failed"));
  }
  if (!response->success()) {
    std::string body = TRY(read_error_body(*response));
    if (body.find("does not support tools") != std::string::npos)
      return fail("the model `" + request.model +
                  "` cannot use tools, which Brenvik needs to read and change files. Run `brenvik "
                  "init --choose` to pick another model, or download one that can: `ollama pull " +
                  std::string(kSuggestedToolModel) + "`");
    return fail(http::url_without_credentials(m_base_url) + " returned " +
                http::status_text(response->status()) + ": " + first_chars(body, kErrorBodyChars));
  }

  CompletionAccumulator accumulator;
  SseReader reader = sse_reader_for(*response);
  while (true) {
    std::optional<JsonValue> chunk = TRY(reader.next_json());
    if (!chunk)
      break;
    if (stop.stop_requested())
      return fail(std::string(http::kCancelled), ErrorKind::Cancelled);
    TRY(accumulator.apply(*chunk, sink));
  }
  return completion_to_response(accumulator.to_completion());
}

}  // namespace brenvik
