#include "core/providers/sse.h"

#include "base/json_reader.h"
#include "base/utf8.h"
#include "core/http/http_client.h"

namespace brenvik::providers {

namespace {

std::string size_text(size_t bytes) {
  if (bytes >= (size_t{1} << 20) && bytes % (size_t{1} << 20) == 0)
    return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

namespace {

// Reads a payload with `read` as it is and, only when that fails, once more repaired (bad UTF-8 as
// U+FFFD) and trimmed. Nearly every payload is one clean document; a document the strict reader
// accepts is valid UTF-8 with only JSON white space around it, so repairing and trimming first
// would give the same value.
template <typename Read>
bool read_repaired(std::string_view payload, Read read) {
  if (read(payload))
    return true;
  std::string decoded;
  if (!is_valid_utf8(payload)) {
    decoded = to_valid_utf8(payload);
    payload = decoded;
  }
  std::string_view trimmed = trim_white_space(payload);
  if (trimmed.empty() || (trimmed.size() == payload.size() && decoded.empty()))
    return false;
  return read(trimmed);
}

}  // namespace

std::optional<JsonValue> sse_data_value(std::string_view payload) {
  std::optional<JsonValue> out;
  read_repaired(payload, [&out](std::string_view text) {
    auto value = parse_json(text);
    if (value)
      out = std::move(*value);
    return value.has_value();
  });
  return out;
}

bool read_sse_data(std::string_view payload, JsonTape& tape) {
  return read_repaired(payload,
                       [&tape](std::string_view text) { return tape.read(text).has_value(); });
}

Result<std::optional<JsonValue>> SseReader::next_json() {
  while (true) {
    std::optional<std::string_view> payload = TRY(next_data());
    if (!payload)
      return std::nullopt;
    if (auto value = sse_data_value(*payload))
      return std::move(*value);
  }
}

Result<std::optional<std::string_view>> SseReader::next_data() {
  while (true) {
    if (m_error)
      return tl::unexpected(*m_error);
    if (m_ended)
      return std::nullopt;
    if (std::optional<std::string_view> line = m_lines.next_line()) {
      // The payload as it follows the colon: the JSON reading ignores a space before it.
      if (std::optional<std::string_view> data = event_stream_data(*line))
        return data;
      continue;
    }
    if (m_lines.unfinished() > m_max_line) {
      m_error = Error("the model sent a line longer than " + size_text(m_max_line),
                      ErrorKind::InvalidInput);
      continue;
    }
    auto chunk = m_read();
    if (!chunk) {
      if (chunk.error().is(ErrorKind::Cancelled))
        m_error = chunk.error();
      else
        m_error = chunk.error().context(kConnectionDropped);
      continue;
    }
    if (!*chunk) {
      // An unfinished last line is dropped with the rest of the buffer.
      m_ended = true;
      m_lines.clear();
      continue;
    }
    m_lines.feed_owned(std::move(**chunk));
  }
}

}  // namespace brenvik::providers
