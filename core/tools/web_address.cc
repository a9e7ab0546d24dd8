/*
 * Splits a web URL into scheme, host and port, converts IP literals to and from the 16-byte
 * IpAddress form, and decides which addresses a request must not reach. parse_http_url only splits
 * text and never resolves the host. A caller resolves the host separately and passes each
 * resulting IpAddress to is_refused_address. That check combines a fixed list of special ranges
 * (is_blocked_address) with a scan of this machine's interfaces (is_own_address), which is read
 * fresh on every call.
 */
#include "core/tools/web_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "base/ascii.h"

namespace brenvik::tools {

namespace {

// Takes an optional leading '+' and then one or more decimal digits. The value is checked after
// each digit, so "00080" gives 80, while "65536" fails at its fifth digit; the accumulator never
// goes past 655359.
std::optional<uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+')
    text.remove_prefix(1);
  // A bare "+" becomes empty here and is refused.
  if (text.empty())
    return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535)
      return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

// Expects four bytes in network order, as inet_pton and sin_addr store them. Private ranges such
// as 10/8 and 192.168/16 are not listed, so they pass.
bool is_blocked_v4(const uint8_t* a) {
  if (a[0] == 127)
    return true;  // loopback
  if (a[0] == 169 && a[1] == 254)
    return true;  // link-local
  if (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0)
    return true;  // unspecified
  if (a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255)
    return true;                 // broadcast
  return (a[0] & 0xF0) == 0xE0;  // multicast
}

}  // namespace

Result<ParsedUrl> parse_http_url(std::string_view url) {
  auto refused = [](const char* text) { return fail(text, ErrorKind::InvalidInput); };
  // The first "://" splits the scheme from the rest; a later one ends up past the authority's end
  // and is cut off.
  const size_t separator = url.find("://");
  if (separator == std::string_view::npos)
    return refused("URL must be absolute");
  ParsedUrl parsed;
  parsed.scheme = ascii_lower(url.substr(0, separator));
  if (parsed.scheme != "http" && parsed.scheme != "https")
    return refused("only http and https URLs are allowed");
  std::string_view authority = url.substr(separator + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // Any '@' refuses the URL, so userinfo can never be taken as the host.
  if (authority.find('@') != std::string_view::npos)
    return refused("URLs with embedded credentials are not allowed");

  std::string_view host;
  std::optional<std::string_view> port_text;
  // For "[::1]:8080", close is 4, so the host is "::1" and the port text is "8080".
  const size_t close = authority.find(']');
  if (!authority.empty() && authority.front() == '[' && close != std::string_view::npos) {
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':')
      port_text = authority.substr(close + 2);
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  } else {
    host = authority;
  }
  if (host.empty())
    return refused("URL has no host");
  parsed.port = parsed.scheme == "https" ? 443 : 80;
  if (port_text && !port_text->empty()) {
    auto port = parse_port(*port_text);
    if (!port)
      return refused("invalid port");
    parsed.port = *port;
  }
  parsed.host = ascii_lower(host);
  return parsed;
}

// inet_pton needs a NUL-terminated string, hence the copy. IPv4 is tried first and fills bytes 0
// to 3 with v6 false; v6 is set before the IPv6 attempt so that a success carries it.
std::optional<IpAddress> parse_ip_address(std::string_view text) {
  const std::string copy(text);
  IpAddress address;
  if (::inet_pton(AF_INET, copy.c_str(), address.bytes.data()) == 1)
    return address;
  address.v6 = true;
  if (::inet_pton(AF_INET6, copy.c_str(), address.bytes.data()) == 1)
    return address;
  return std::nullopt;
}

std::string ip_address_text(const IpAddress& address) {
  // INET6_ADDRSTRLEN fits either form. The zeroed buffer keeps the returned text terminated.
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(address.v6 ? AF_INET6 : AF_INET, address.bytes.data(), text, sizeof text);
  return text;
}

bool is_blocked_address(const IpAddress& address) {
  const auto& b = address.bytes;
  if (!address.v6)
    return is_blocked_v4(b.data());
  const bool zero_prefix = std::all_of(b.begin(), b.begin() + 10, [](uint8_t x) { return x == 0; });
  if (zero_prefix && b[10] == 0xFF && b[11] == 0xFF)
    return is_blocked_v4(b.data() + 12);  // IPv4-mapped
  // Fifteen zero bytes, then 0 gives :: and 1 gives ::1.
  if (zero_prefix && b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0 &&
      b[15] <= 1)
    return true;  // :: and ::1
  // fe80::/10: the second byte's top two bits are 10, so fe80 through febf match.
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80)
    return true;        // link-local
  return b[0] == 0xFF;  // multicast
}

}  // namespace brenvik::tools

namespace brenvik::tools {

namespace {

// The address as an interface would carry it: an IPv4-mapped IPv6 address as its IPv4 address.
IpAddress unmapped(const IpAddress& address) {
  const auto& b = address.bytes;
  const bool mapped = address.v6 &&
                      std::all_of(b.begin(), b.begin() + 10, [](uint8_t x) { return x == 0; }) &&
                      b[10] == 0xFF && b[11] == 0xFF;
  if (!mapped)
    return address;
  IpAddress v4;
  // v4 keeps v6 false and bytes 4 to 15 zero, exactly as is_own_address builds an interface's IPv4
  // address, so == can match them.
  std::copy(b.begin() + 12, b.end(), v4.bytes.begin());
  return v4;
}

}  // namespace

bool is_own_address(const IpAddress& address) {
  const IpAddress wanted = unmapped(address);
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0)
    return true;
  bool own = false;
  // The loop stops at the first match; the list is freed once after it, however it ends.
  for (ifaddrs* entry = list; entry != nullptr && !own; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr)
      continue;
    IpAddress have;
    if (entry->ifa_addr->sa_family == AF_INET) {
      std::memcpy(have.bytes.data(),
                  &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, 4);
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      have.v6 = true;
      std::memcpy(have.bytes.data(),
                  &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    // Both sides go through unmapped, so a mapped address matches a plain IPv4 interface address.
    own = unmapped(have) == wanted;
  }
  ::freeifaddrs(list);
  return own;
}

bool is_refused_address(const IpAddress& address) {
  return is_blocked_address(address) || is_own_address(address);
}

}  // namespace brenvik::tools
