#pragma once

// JSON-RPC 2.0 as MCP uses it: the messages the client writes, and the readers that find the one
// reply to a request among everything else a server sends (log lines, notifications, its own
// requests, late replies to abandoned requests). The readers only see bytes; the transports do
// the I/O.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_writer.h"
#include "base/line_reader.h"
#include "base/result.h"

namespace brenvik {

inline constexpr std::string_view kMcpProtocolVersion = "2025-06-18";
// The most a server may send in one line or one reply body.
inline constexpr size_t kMcpMessageLimit = size_t{16} << 20;

// {"id":N,"jsonrpc":"2.0","method":M,"params":P}, compact, members in key order.
std::string mcp_request_text(uint64_t id, std::string_view method, const JsonValue& params);
// {"jsonrpc":"2.0","method":M}.
std::string mcp_notification_text(std::string_view method);
// The params of "initialize".
JsonValue mcp_initialize_params();

// Whether the value is a reply whose "id" is the JSON integer `id` (a string of its digits is
// not; a message with a "method" is a request, not a reply).
bool is_reply_to(const JsonValue& value, uint64_t id);

// The reply's "result" (null when absent), or its error: the "message" of its "error" member when
// that is a string, else "the server returned an error".
Result<JsonValue> reply_result(const JsonValue& reply);

// What a tools/call result tells the model.
struct McpToolResult {
  std::string text;  // the "text" of each text item, joined by "\n"
  bool ok = true;    // false exactly when "isError" is true
  bool operator==(const McpToolResult&) const = default;
};
McpToolResult mcp_tool_result(const JsonValue& result);

// How a server frames the messages it sends.
enum class McpFraming {
  Lines,        // one JSON value a line (a child's standard output)
  EventStream,  // server-sent events: the values are in the "data:" lines
};

// Finds the reply to a request in bytes fed as they arrive. Lines end at "\n" (a "\r" before it is
// dropped). Lines that are not JSON, and values that are not the reply, are skipped; what follows
// the reply stays buffered for the next request. A line longer than the limit is an error; the
// rest of it is then skipped.
class McpReplyReader {
 public:
  explicit McpReplyReader(McpFraming framing) : m_framing(framing) {}

  void feed(std::string_view bytes);

  // The first buffered value that replies to `id`, or nothing when the complete lines held none.
  // Fails for a line over the limit and, in Lines framing, for a line that is not UTF-8.
  Result<std::optional<JsonValue>> next_reply(uint64_t id);

  // Bytes buffered and not yet taken as lines.
  size_t buffered() const { return m_lines.unfinished(); }

 private:
  std::optional<JsonValue> take_value(std::string_view line, uint64_t id) const;

  McpFraming m_framing;
  LineReader m_lines;
  bool m_skipping = false;  // inside a line that was too long: drop up to its end
};

}  // namespace brenvik
