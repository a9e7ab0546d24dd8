/*
 * Rebuilds a Messages API answer from its stream events. apply dispatches each event by its
 * "type": start_block opens or replaces a content block at the event's position, apply_delta grows
 * that block, and finish_tool_input parses a tool block's gathered arguments at its stop. m_blocks
 * and m_partial_inputs share positions and are resized together. Every kept block, fragment,
 * signature and usage delta is counted in m_bytes, which fails the answer past its bound. finish
 * turns the blocks into parts once "message_stop" has come.
 */
#include "core/providers/anthropic_stream.h"

#include <utility>

#include "base/json_members.h"
#include "base/json_reader.h"
#include "base/utf8.h"
#include "core/providers/stream_limits.h"

namespace brenvik::providers {

namespace {

// The position an event names: its "index" when that is a non-negative integer, else 0.
size_t event_position(const JsonView& event) {
  auto index = event.count_member("index");
  if (!index)
    return 0;
  // A large index is clamped to twice kMaxAnswerEntries so the cast to size_t cannot lose bits,
  // and start_block still rejects it, since it fails any position at or past kMaxAnswerEntries.
  return *index > kMaxAnswerEntries * 2 ? kMaxAnswerEntries * 2 : static_cast<size_t>(*index);
}

void append_text_field(JsonValue& block, const char* name, std::string_view text) {
  // A field that is missing or not a string becomes an empty string first, so fragments still
  // append when the start event gave no text.
  JsonValue& field = block[name];
  if (!field.is_string())
    field = std::string();
  field.get_ref<std::string&>() += text;
}

// About how many bytes a value holds: its texts and names, a few for every other token. Values
// from a server are at most as deep as the JSON reader allows.
size_t held_bytes(const JsonValue& value) {
  if (value.is_string())
    return value.get_ref<const std::string&>().size();
  // Example: {"a":"xy"} counts 8 for the object, 1 for the name and 2 for the text, 11 in all.
  size_t bytes = 8;
  if (value.is_object())
    for (const auto& [name, member] : value.items())
      bytes += name.size() + held_bytes(member);
  else if (value.is_array())
    for (const JsonValue& element : value)
      bytes += held_bytes(element);
  return bytes;
}

std::string stop_from(const std::string& reason) {
  // Both normal endings map to kStopEnd; any other reason passes through unchanged.
  if (reason == "end_turn" || reason == "stop_sequence")
    return std::string(kStopEnd);
  return reason;
}

}  // namespace

Result<void> AnthropicStream::apply(const JsonView& event, const TextSink& sink) {
  std::optional<std::string_view> type = event.string_member("type");
  if (!type)
    return {};
  size_t position = event_position(event);
  if (*type == "message_start") {
    JsonView message = event.member("message");
    // Each message_start resets the model and the id, to empty and absent when the message lacks
    // them, and replaces the usage whole when it is an object.
    m_model = message.string_member("model").value_or("");
    std::optional<std::string_view> id = message.string_member("id");
    m_message_id = id ? std::optional<std::string>(*id) : std::nullopt;
    JsonView usage = message.member("usage");
    if (usage.is_object())
      m_usage = usage.to_value();
  } else if (*type == "content_block_start") {
    TRY(start_block(position, event));
  } else if (*type == "content_block_delta") {
    if (position < m_blocks.size())
      TRY(apply_delta(position, event, sink));
  } else if (*type == "content_block_stop") {
    // Only tool blocks need work at their stop, because their arguments arrive as JSON text in
    // pieces.
    if (position < m_blocks.size() && string_or_empty(m_blocks[position], "type") == "tool_use")
      TRY(finish_tool_input(position));
  } else if (*type == "message_delta") {
    if (std::optional<std::string_view> reason = event.member("delta").string_member("stop_reason"))
      m_stop = *reason;
    JsonView usage_view = event.member("usage");
    if (usage_view.is_object()) {
      JsonValue usage = usage_view.to_value();
      TRY(m_bytes.add(held_bytes(usage)));  // new names would add up without end
      // Usage deltas merge by name: non-null values overwrite, and names absent from the delta
      // keep their earlier value. With {"input_tokens":10,"output_tokens":1} at start and
      // {"output_tokens":42} here, the result is input 10, output 42.
      for (const auto& [name, value] : usage.items())
        if (!value.is_null())
          m_usage[name] = value;
    }
  } else if (*type == "message_stop") {
    m_ended = true;
  } else if (*type == "error") {
    std::optional<std::string_view> message = event.member("error").string_member("message");
    // An error event ends the stream at once with the service's message, or with "an error" when
    // it gives none.
    return fail("the Anthropic API reported: " + std::string(message.value_or("an error")));
  }
  return {};
}

Result<void> AnthropicStream::start_block(size_t position, const JsonView& event) {
  if (position >= m_blocks.size()) {
    // Limits are checked before growing. A position at or past kMaxAnswerEntries fails, and so
    // does one more than kMaxIndexGap beyond the current count; with 2 blocks, position 2 +
    // kMaxIndexGap is still accepted if it is below kMaxAnswerEntries.
    if (position >= kMaxAnswerEntries)
      return fail("the model's answer has more than " + std::to_string(kMaxAnswerEntries) +
                  " content blocks");
    if (position > m_blocks.size() + kMaxIndexGap)
      return fail("the model sent content block " + std::to_string(position) + " after only " +
                  std::to_string(m_blocks.size()));
    // Both vectors grow together so each block has its partial-input entry; positions skipped by a
    // gap stay at default values.
    m_blocks.resize(position + 1);
    m_partial_inputs.resize(position + 1);
  }
  JsonView block = event.member("content_block");
  JsonValue kept = block.to_value();  // null when there is none
  if (block)
    TRY(m_bytes.add(held_bytes(kept)));
  m_blocks[position] = std::move(kept);
  return {};
}

Result<void> AnthropicStream::apply_delta(size_t position, const JsonView& event,
                                          const TextSink& sink) {
  JsonValue& block = m_blocks[position];
  // Deltas are dropped for a block whose start carried no object.
  if (!block.is_object())
    return {};
  JsonView delta = event.member("delta");
  std::optional<std::string_view> kind = delta.string_member("type");
  if (!kind)
    return {};
  if (*kind == "text_delta") {
    std::string_view fragment = delta.string_member("text").value_or("");
    TRY(m_bytes.add(fragment.size()));
    append_text_field(block, "text", fragment);
    // Only answer text goes to the sink; thinking is kept in the block but not shown.
    sink(fragment);
  } else if (*kind == "thinking_delta") {
    std::string_view thinking = delta.string_member("thinking").value_or("");
    TRY(m_bytes.add(thinking.size()));
    append_text_field(block, "thinking", thinking);
  } else if (*kind == "signature_delta") {
    JsonView signature = delta.member("signature");
    JsonValue kept = signature.to_value();  // null when there is none
    if (signature)
      TRY(m_bytes.add(held_bytes(kept)));
    // A signature replaces any earlier one instead of appending to it.
    block["signature"] = std::move(kept);
  } else if (*kind == "input_json_delta") {
    if (std::optional<std::string_view> partial = delta.string_member("partial_json")) {
      TRY(m_bytes.add(partial->size()));
      // Argument pieces are kept as raw text and parsed only at the block's stop, since a single
      // piece need not be whole JSON.
      m_partial_inputs[position] += *partial;
    }
  }
  return {};
}

Result<void> AnthropicStream::finish_tool_input(size_t position) {
  // Emptying the entry marks the arguments as consumed, so finish does not take them for a tool
  // call still arriving.
  std::string text = std::exchange(m_partial_inputs[position], {});
  JsonValue& block = m_blocks[position];
  // A tool with no argument text, or only white space, gets an empty object as input.
  if (trim_white_space(text).empty()) {
    block["input"] = JsonValue::object();
    return {};
  }
  auto input = parse_json(text);
  if (!input)
    return fail("the model sent incomplete tool arguments: " + input.error().message());
  block["input"] = std::move(*input);
  return {};
}

Result<ChatResponse> AnthropicStream::finish() const {
  if (!m_ended)
    return fail(std::string(kAnswerCutShort), ErrorKind::Io);
  // Leftover argument text means a tool block got no stop event, so the answer counts as cut
  // short.
  for (const std::string& partial : m_partial_inputs)
    if (!trim_white_space(partial).empty())
      return fail(std::string(kAnswerCutShort), ErrorKind::Io);
  ChatResponse response;
  for (const JsonValue& block : m_blocks) {
    std::string type = string_or_empty(block, "type");
    if (type == "tool_use") {
      const JsonValue* input = member(block, "input");
      response.parts.push_back(ToolUsePart{string_or_empty(block, "id"),
                                           string_or_empty(block, "name"),
                                           input ? *input : JsonValue()});
    } else if (type == "text") {
      response.parts.push_back(TextPart{string_or_empty(block, "text")});
    } else {
      // Blocks of any other type, and positions left empty by a gap, are kept as anthropic opaque
      // parts, which part_to_block sends back unchanged.
      response.parts.push_back(OpaquePart{"anthropic", block});
    }
  }
  response.stop = stop_from(m_stop);
  response.model = m_model;
  response.usage.input = count_member(m_usage, "input_tokens").value_or(0);
  response.usage.output = count_member(m_usage, "output_tokens").value_or(0);
  response.usage.cache_read = count_member(m_usage, "cache_read_input_tokens").value_or(0);
  response.usage.cache_write = count_member(m_usage, "cache_creation_input_tokens").value_or(0);
  response.request_id = m_message_id;
  return response;
}

}  // namespace brenvik::providers
