#include "core/providers/openai_stream.h"

#include "base/id.h"
#include "base/json_reader.h"
#include "core/providers/json_access.h"

namespace brenvik::providers {

namespace {

std::string stop_from(const std::string& reason) {
  if (reason == "tool_calls")
    return std::string(kStopToolUse);
  if (reason == "length")
    return std::string(kStopMaxTokens);
  if (reason == "stop")
    return std::string(kStopEnd);
  return reason;
}

Usage usage_from(const JsonValue& usage) {
  Usage out;
  uint64_t prompt = count_member(usage, "prompt_tokens").value_or(0);
  const JsonValue* prompt_details = member(usage, "prompt_tokens_details");
  uint64_t cached = prompt_details ? count_member(*prompt_details, "cached_tokens").value_or(0) : 0;
  out.input = cached > prompt ? 0 : prompt - cached;
  out.cache_read = cached;
  out.output = count_member(usage, "completion_tokens").value_or(0);
  if (const JsonValue* details = member(usage, "completion_tokens_details"))
    out.reasoning = count_member(*details, "reasoning_tokens");
  return out;
}

}  // namespace

Result<void> OpenAiStream::apply(const JsonValue& chunk, const TextSink& sink) {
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
  if (const std::string* content = string_member(*delta, "content"); content && !content->empty()) {
    TRY(m_bytes.add(content->size()));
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
                        std::to_string(m_tool_calls.size()),
                    ErrorKind::InvalidInput);
      entry = static_cast<size_t>(*index);
    }
    if (entry >= m_tool_calls.size()) {
      if (entry >= kMaxAnswerEntries)
        return fail(
            "the model's answer has more than " + std::to_string(kMaxAnswerEntries) + " tool calls",
            ErrorKind::InvalidInput);
      m_tool_calls.resize(entry + 1);
    }
    ToolCall& target = m_tool_calls[entry];
    if (const std::string* id = string_member(call, "id"); id && !id->empty()) {
      TRY(m_bytes.add(id->size()));
      target.id = *id;
    }
    if (const JsonValue* function = member(call, "function")) {
      if (const std::string* name = string_member(*function, "name")) {
        TRY(m_bytes.add(name->size()));
        target.name += *name;
      }
      if (const std::string* arguments = string_member(*function, "arguments")) {
        TRY(m_bytes.add(arguments->size()));
        target.arguments += *arguments;
      }
    }
  }
  return {};
}

Result<ChatResponse> OpenAiStream::finish() const {
  ChatResponse response;
  if (!m_text.empty())
    response.parts.push_back(TextPart{m_text});
  for (const ToolCall& call : m_tool_calls) {
    JsonValue input = JsonValue::object();
    if (!call.arguments.empty()) {
      auto parsed = parse_json(call.arguments);
      if (!parsed)
        return fail("model returned invalid tool arguments: " + parsed.error().message(),
                    ErrorKind::InvalidInput);
      input = std::move(*parsed);
    }
    response.parts.push_back(
        ToolUsePart{call.id.empty() ? new_id("call") : call.id, call.name, std::move(input)});
  }
  response.stop = stop_from(m_finish_reason);
  response.usage = usage_from(m_usage);
  response.model = m_model;
  response.request_id = m_id;
  return response;
}

}  // namespace brenvik::providers
