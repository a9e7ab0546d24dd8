/*
 * Rebuilds an answer from OpenAI-style chat-completion chunks. apply keeps the first id and the
 * latest model and usage. It appends the first choice's text, passing it to the sink, and
 * assembles tool calls from fragments keyed by their index, counting every kept piece in m_bytes.
 * finish checks that the stream ended, parses each call's gathered arguments, and maps the finish
 * reason and usage.
 */
#include "core/providers/openai_stream.h"

#include "base/id.h"
#include "base/json_members.h"
#include "base/json_reader.h"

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
  // Cached tokens are taken out of input: a prompt of 100 with 30 cached gives input 70 and
  // cache_read 30. More cached than prompt gives 0 rather than wrapping around.
  out.input = cached > prompt ? 0 : prompt - cached;
  out.cache_read = cached;
  out.output = count_member(usage, "completion_tokens").value_or(0);
  if (const JsonValue* details = member(usage, "completion_tokens_details"))
    out.reasoning = count_member(*details, "reasoning_tokens");
  return out;
}

}  // namespace

Result<void> OpenAiStream::apply(const JsonView& chunk, const TextSink& sink) {
  if (!m_id)
    if (std::optional<std::string_view> id = chunk.string_member("id"))
      m_id = *id;
  if (std::optional<std::string_view> model = chunk.string_member("model"))
    m_model = *model;
  if (JsonView usage = chunk.member("usage"); usage.is_object())
    m_usage = usage.to_value();
  JsonView choice = chunk.member("choices");
  if (!choice.is_array())
    return {};
  // Only the first choice is read; any others are ignored.
  choice = choice.first();
  if (!choice)
    return {};
  if (std::optional<std::string_view> reason = choice.string_member("finish_reason")) {
    m_finish_reason = *reason;
    m_finished = true;
  }
  JsonView delta = choice.member("delta");
  if (!delta)
    return {};
  if (std::optional<std::string_view> content = delta.string_member("content");
      content && !content->empty()) {
    TRY(m_bytes.add(content->size()));
    m_text += *content;
    sink(*content);
  }
  JsonView calls = delta.member("tool_calls");
  if (!calls.is_array())
    return {};
  for (JsonView call : calls.children()) {
    // A call without "index" goes to a new entry past the last one. A call with an index joins
    // that entry, so fragments of call 0 such as '{"pa' and 'th":"a"}' join into one argument
    // text.
    size_t entry = m_tool_calls.size();
    if (auto index = call.count_member("index")) {
      // An index more than kMaxIndexGap past the current count fails before any resize.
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
    // An empty or missing id keeps the id seen earlier, while name pieces are appended.
    if (std::optional<std::string_view> id = call.string_member("id"); id && !id->empty()) {
      TRY(m_bytes.add(id->size()));
      target.id = *id;
    }
    if (JsonView function = call.member("function")) {
      if (std::optional<std::string_view> name = function.string_member("name")) {
        TRY(m_bytes.add(name->size()));
        target.name += *name;
      }
      if (std::optional<std::string_view> arguments = function.string_member("arguments")) {
        TRY(m_bytes.add(arguments->size()));
        target.arguments += *arguments;
      }
    }
  }
  return {};
}

Result<ChatResponse> OpenAiStream::finish() const {
  // Either a finish_reason or m_done is enough; with neither, the answer counts as cut short.
  if (!m_finished && !m_done)
    return fail(std::string(kAnswerCutShort), ErrorKind::Io);
  ChatResponse response;
  if (!m_text.empty())
    response.parts.push_back(TextPart{m_text});
  for (const ToolCall& call : m_tool_calls) {
    JsonValue input = JsonValue::object();
    // Empty argument text becomes an empty object; non-empty text that does not parse fails the
    // whole answer.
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
