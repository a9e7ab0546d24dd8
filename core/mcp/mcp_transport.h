#pragma once

// What the MCP client asks of a transport: send one message and wait for the reply to it, or
// send a notification. Every wait ends at the client's answer limit or when `stop` is set.

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/json_writer.h"
#include "base/result.h"

namespace brenvik {

class McpTransport {
 public:
  virtual ~McpTransport() = default;

  // Sends `message` (request `id` of `method`) and returns the server's reply to it, whole.
  virtual Result<JsonValue> exchange(std::string_view message, uint64_t id, std::string_view method,
                                     std::stop_token stop) = 0;

  // Sends a message that has no reply.
  virtual Result<void> notify(std::string_view message, std::stop_token stop) = 0;

  // False once the server is known to be gone (a child that has ended). An address is taken to
  // be there: only a request can tell.
  virtual bool alive() const { return true; }
};

// "the server did not answer `{}` in time", of the kind TimedOut.
Error mcp_timed_out(std::string_view method);
// "cancelled", of the kind Cancelled: the request's cancellation token was set.
Error mcp_cancelled();

}  // namespace brenvik
