#pragma once

// http_request: one web request, never to this machine, pinned to the addresses it checked.

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "base/result.h"
#include "core/tools/tool_context.h"
#include "core/tools/web_address.h"

namespace brenvik::tools {

inline constexpr size_t kWebBodyLimit = 204800;
inline constexpr std::chrono::seconds kWebTimeout{30};

// Looks a host up for a port: its addresses, or the lookup's error text.
using Resolver =
    std::function<Result<std::vector<IpAddress>>(const std::string& host, uint16_t port)>;
// True for an address a request must not go to.
using AddressCheck = std::function<bool(const IpAddress&)>;

// The system's resolver (getaddrinfo).
Result<std::vector<IpAddress>> resolve_host(const std::string& host, uint16_t port);

// "url", required; "method" and "body", optional. Resolves the host with `resolve`, refuses the
// request when any address fails `blocked`, and connects only to those addresses. Any answer is
// a result: the status line, a Location not followed, at most 204,800 bytes of the body, all
// marked as untrusted and tainting.
Result<ToolOutcome> http_request_with(const JsonValue& arguments, std::stop_token cancel,
                                      const Resolver& resolve, const AddressCheck& blocked);

// The same with the system's resolver and is_refused_address.
Result<ToolOutcome> http_request(const JsonValue& arguments, std::stop_token cancel);

}  // namespace brenvik::tools
