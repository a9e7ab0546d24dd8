// The MCP reply readers (a child's output lines and an event stream) over any bytes: they never
// crash, and how the bytes are cut into reads never changes which replies or errors they give.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/mcp/mcp_wire.h"

namespace {

using brenvik::McpFraming;

// Looks for the replies to ids 1, 2, 3, 1, ... in turn, feeding the pieces one by one.
std::vector<std::string> replies_of(McpFraming framing, const std::vector<std::string_view>& cut) {
  brenvik::McpReplyReader reader(framing);
  std::vector<std::string> seen;
  uint64_t id = 1;
  for (auto piece : cut) {
    reader.feed(piece);
    while (true) {
      auto reply = reader.next_reply(id);
      if (!reply) {
        seen.push_back("error: " + reply.error().message());
        continue;
      }
      if (!*reply)
        break;
      if (!brenvik::is_reply_to(**reply, id))
        brenvik::fatal("a reply to another id");
      seen.push_back(brenvik::to_json_text(**reply));
      id = id % 3 + 1;
    }
  }
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0)
    return 0;
  // The first byte picks the framing and seeds the piece sizes; the rest is the output.
  unsigned seed = data[0];
  McpFraming framing = (seed & 1) != 0 ? McpFraming::EventStream : McpFraming::Lines;
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<std::string_view> cut;
  for (size_t at = 0; at < body.size();) {
    seed = seed * 1103515245u + 12345u;
    size_t n = std::min<size_t>(1 + (seed >> 16) % 17, body.size() - at);
    cut.push_back(body.substr(at, n));
    at += n;
  }
  if (replies_of(framing, cut) != replies_of(framing, {body}))
    brenvik::fatal("cutting the output changed the replies");
  return 0;
}
