#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/line_reader.h"
#include "base/result.h"

namespace brenvik::providers {

// Gives the next bytes of a response body (never empty), nullopt at its end, or a read error.
using ChunkReader = std::function<Result<std::optional<std::string>>()>;

// One line of an event stream may hold at most this many bytes; a server that never ends a line
// would otherwise grow the buffer without end.
inline constexpr size_t kSseMaxLineBytes = size_t{16} << 20;

inline constexpr std::string_view kConnectionDropped =
    "the connection to the model dropped mid-answer";

// Turns a server-sent-events body into the payloads of its "data:" lines, or the JSON values of
// them, one per line. Event names, ids, retry hints, comments and blank lines are skipped. Lines
// end at a line feed (a carriage return before it is dropped); an unfinished last line is never
// given. Each byte is scanned for line ends once and copied once, however the body is chunked.
class SseReader {
 public:
  explicit SseReader(ChunkReader read, size_t max_line = kSseMaxLineBytes)
      : m_read(std::move(read)), m_max_line(max_line), m_lines(max_line) {}

  // What follows "data:" on the next data line, without the line end; valid until the next call.
  // Nullopt at the end of the body, or an error: "the connection to the model dropped mid-answer:
  // <cause>" for a read error (a cancelled read keeps its own error, of its kind), or a line longer
  // than the limit. After the end or an error the reader is finished and keeps answering the same.
  Result<std::optional<std::string_view>> next_data();

  // Like next_data, with each payload read as JSON (sse_data_value); data that is not one whole
  // JSON document is skipped.
  Result<std::optional<JsonValue>> next_json();

 private:
  ChunkReader m_read;
  size_t m_max_line;
  LineReader m_lines;
  bool m_ended = false;
  std::optional<Error> m_error;
};

// The JSON value of a data line's payload, read in one pass: bad UTF-8 is read as U+FFFD and
// white space around the value is ignored. Nothing when the payload is not one JSON document.
std::optional<JsonValue> sse_data_value(std::string_view payload);

// The same reading into a tape, which keeps its memory from one payload to the next. False (and
// an empty tape) when the payload is not one JSON document.
bool read_sse_data(std::string_view payload, JsonTape& tape);

}  // namespace brenvik::providers
