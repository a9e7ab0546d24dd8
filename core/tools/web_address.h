#pragma once

// What a web request may reach: absolute http and https URLs without credentials, and never
// this machine, link-local, unspecified, broadcast or multicast addresses.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace brenvik::tools {

struct ParsedUrl {
  std::string scheme;  // "http" or "https"
  std::string host;    // ASCII lower case, without brackets or port; not resolved
  uint16_t port = 0;   // as written, else 443 for https and 80 for http
  bool operator==(const ParsedUrl&) const = default;
};

// Checks the URL and takes out its host and port; nothing else of it is examined. Fails with
// "URL must be absolute", "only http and https URLs are allowed", "URLs with embedded
// credentials are not allowed", "URL has no host" or "invalid port".
Result<ParsedUrl> parse_http_url(std::string_view url);

// An IPv4 address (in the first four bytes) or an IPv6 address.
struct IpAddress {
  std::array<uint8_t, 16> bytes{};
  bool v6 = false;
  bool operator==(const IpAddress&) const = default;
};

// The address of a literal such as "10.0.0.1" or "::1"; none for anything else.
std::optional<IpAddress> parse_ip_address(std::string_view text);

// "10.0.0.1", "::1".
std::string ip_address_text(const IpAddress& address);

// True for loopback, link-local, unspecified, broadcast and multicast addresses (an
// IPv4-mapped IPv6 address judged as its IPv4 address); private networks are allowed.
bool is_blocked_address(const IpAddress& address);

// True when an interface of this computer has the address (IPv4 or IPv6, an IPv4-mapped IPv6
// address judged as its IPv4 address), as the interfaces are at the moment of the call: a
// service bound to every address answers there too. True as well when the interfaces cannot be
// read, so that a failure refuses rather than allows.
bool is_own_address(const IpAddress& address);

// What a web request may not reach: is_blocked_address or is_own_address.
bool is_refused_address(const IpAddress& address);

}  // namespace brenvik::tools
