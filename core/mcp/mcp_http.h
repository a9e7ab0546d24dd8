#pragma once

// A server reached over the streamable-HTTP transport: every message is a POST to its address,
// answered by plain JSON or by an event stream, with the session id the server hands out sent
// back on every later request.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/mcp/mcp_transport.h"

namespace brenvik {

// The transport for `url`, which must start with "http://" or "https://" (exact lower case).
// The limit bounds each message from sending to the end of its reply.
Result<std::unique_ptr<McpTransport>> open_http_server(std::string_view name, std::string_view url,
                                                       std::chrono::milliseconds limit);

// Whether the address names this computer ("localhost", 127.x.y.z or [::1]): such requests must
// not go through a proxy, which cannot reach them and would see the tools' arguments.
bool is_local_address(std::string_view url);

// A session id worth keeping: at least one character, each visible ASCII or a tab.
bool valid_session_id(std::string_view value);

}  // namespace brenvik
