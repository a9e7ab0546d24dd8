#include "core/mcp/mcp_wire.h"

#include "base/json_reader.h"
#include "base/utf8.h"

namespace brenvik {

std::string mcp_request_text(uint64_t id, std::string_view method, const JsonValue& params) {
  std::string text = "{\"id\":" + std::to_string(id) + ",\"jsonrpc\":\"2.0\",\"method\":";
  write_json_string(text, method);
  text += ",\"params\":";
  write_json(text, params);
  text += '}';
  return text;
}

std::string mcp_notification_text(std::string_view method) {
  std::string text = "{\"jsonrpc\":\"2.0\",\"method\":";
  write_json_string(text, method);
  text += '}';
  return text;
}

JsonValue mcp_initialize_params() {
  JsonValue params = JsonValue::object();
  params["capabilities"] = JsonValue::object();
  params["clientInfo"] = JsonValue{{"name", "brenvik"}, {"version", "0.1.0"}};
  params["protocolVersion"] = kMcpProtocolVersion;
  return params;
}

bool is_reply_to(const JsonValue& value, uint64_t id) {
  // A message with a method is the server's own request, whose ids count apart from ours.
  if (!value.is_object() || value.contains("method"))
    return false;
  auto found = value.find("id");
  if (found == value.end())
    return false;
  if (found->is_number_unsigned())
    return found->get<uint64_t>() == id;
  // The reader keeps a non-negative integer unsigned; anything else (a fraction, a string of
  // digits) is not the integer id.
  return false;
}

Result<JsonValue> reply_result(const JsonValue& reply) {
  if (reply.is_object()) {
    if (auto error = reply.find("error"); error != reply.end()) {
      if (error->is_object())
        if (auto message = error->find("message"); message != error->end() && message->is_string())
          return fail(message->get<std::string>());
      return fail("the server returned an error");
    }
    if (auto result = reply.find("result"); result != reply.end())
      return *result;
  }
  return JsonValue();
}

McpToolResult mcp_tool_result(const JsonValue& result) {
  McpToolResult out;
  if (!result.is_object())
    return out;
  if (auto content = result.find("content"); content != result.end() && content->is_array()) {
    bool first = true;
    for (const auto& item : *content) {
      if (!item.is_object())
        continue;
      auto type = item.find("type");
      if (type == item.end() || !type->is_string() || type->get_ref<const std::string&>() != "text")
        continue;
      if (!first)
        out.text += '\n';
      first = false;
      if (auto text = item.find("text"); text != item.end() && text->is_string())
        out.text += text->get_ref<const std::string&>();
    }
  }
  if (auto flag = result.find("isError"); flag != result.end() && flag->is_boolean())
    out.ok = !flag->get<bool>();
  return out;
}

namespace {
std::string too_long() {
  return "a line longer than " + std::to_string(kMcpMessageLimit >> 20) + " MiB";
}
}  // namespace

void McpReplyReader::feed(std::string_view bytes) {
  m_lines.feed(bytes);
}

Result<std::optional<JsonValue>> McpReplyReader::next_reply(uint64_t id) {
  while (true) {
    std::optional<std::string_view> line = m_lines.next_line();
    if (!line) {
      if (m_skipping) {
        m_lines.clear();
      } else if (m_lines.unfinished() > kMcpMessageLimit) {
        m_lines.clear();
        m_skipping = true;
        return fail(too_long());
      }
      return std::optional<JsonValue>();
    }
    if (m_skipping) {
      m_skipping = false;
      continue;
    }
    if (line->size() > kMcpMessageLimit)
      return fail(too_long());
    if (m_framing == McpFraming::Lines && !is_valid_utf8(*line))
      return fail("a line that is not valid UTF-8");
    if (auto value = take_value(*line, id))
      return std::optional<JsonValue>(std::move(*value));
  }
}

std::optional<JsonValue> McpReplyReader::take_value(std::string_view line, uint64_t id) const {
  if (m_framing == McpFraming::EventStream) {
    // The payload with the white space around it trimmed.
    std::optional<std::string_view> data = event_stream_data(line);
    if (!data)
      return std::nullopt;
    line = trim_white_space(*data);
  }
  auto value = parse_json(line);
  if (!value || !is_reply_to(*value, id))
    return std::nullopt;
  return std::move(*value);
}

}  // namespace brenvik
