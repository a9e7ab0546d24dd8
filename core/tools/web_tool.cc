/*
 * Carries out the http_request tool. It reads url, method and body from the JSON arguments, checks
 * the URL and method, and resolves the host once. If any resolved address is refused, the whole
 * request is refused; otherwise the client is pinned to exactly those addresses. The answer
 * becomes text: the status line, any Location header (not followed) and a body cut at
 * kWebBodyLimit bytes, all behind kUntrustedMarker and tagged with a taint source. The resolver
 * and the address check are parameters of http_request_with; http_request binds the system ones.
 */
#include "core/tools/web_tool.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

#include "base/utf8.h"
#include "core/http/http_client.h"
#include "core/tools/arguments.h"

namespace brenvik::tools {

namespace {

// Only ASCII a to z change; every other byte is kept as is.
std::string ascii_upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// A token of RFC 9110: the standard methods and any other.
bool is_method_token(std::string_view method) {
  if (method.empty())
    return false;
  for (char c : method) {
    // The tchar set of an HTTP token; anything else, such as a space or a '/', refuses the method.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok)
      return false;
  }
  return true;
}

// Only tab and printable ASCII are allowed. CR, LF, other control bytes and any byte at or above
// 0x80 fail, whether char is signed or unsigned.
bool is_visible_header_value(std::string_view value) {
  for (char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7E))
      return false;
  return true;
}

}  // namespace

Result<std::vector<IpAddress>> resolve_host(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // SOCK_STREAM limits the results to stream sockets, so datagram and raw entries for the same
  // address are not listed.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // The port goes in as a numeric service string.
  const std::string service = std::to_string(port);
  int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  // EAI_SYSTEM puts the reason in errno; every lookup failure is reported as NotFound.
  if (status != 0)
    return fail(status == EAI_SYSTEM ? std::string(std::strerror(errno)) : ::gai_strerror(status),
                ErrorKind::NotFound);
  // Frees the list on every return from here on.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  std::vector<IpAddress> addresses;
  for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    IpAddress address;
    if (entry->ai_family == AF_INET) {
      std::memcpy(address.bytes.data(),
                  &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr, 4);
    } else if (entry->ai_family == AF_INET6) {
      address.v6 = true;
      std::memcpy(address.bytes.data(),
                  &reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    // Repeated addresses are dropped, keeping the order getaddrinfo gave.
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end())
      addresses.push_back(address);
  }
  return addresses;
}

Result<ToolOutcome> http_request_with(const JsonValue& arguments, std::stop_token cancel,
                                      const Resolver& resolve, const AddressCheck& blocked) {
  const std::string url = TRY(required_str(arguments, "url"));
  TRY(refuse_nul("url", url));
  const ParsedUrl parsed = TRY(parse_http_url(url));
  std::string method = "GET";
  if (auto given = optional_str(arguments, "method")) {
    TRY(refuse_nul("method", *given));
    // The method is upper-cased before the token check, so "get" is sent as "GET".
    method = ascii_upper(*given);
  }
  if (!is_method_token(method))
    return fail("invalid method", ErrorKind::InvalidInput);

  auto addresses = resolve(parsed.host, parsed.port);
  if (!addresses)
    return fail("cannot resolve " + parsed.host + ": " + addresses.error().message(),
                addresses.error().kind());
  bool refused = addresses->empty();
  for (const IpAddress& address : *addresses)
    refused = refused || blocked(address);
  if (refused)
    return fail(
        "requests to this machine or to link-local addresses are not allowed (" + parsed.host + ")",
        ErrorKind::InvalidInput);

  // The client gets the text form of the same list that was just checked, together with the host
  // name.
  http::PinnedHost pinned{parsed.scheme, parsed.host, parsed.port, {}};
  for (const IpAddress& address : *addresses)
    pinned.addresses.push_back(ip_address_text(address));
  http::ClientOptions options;
  options.timeout = kWebTimeout;
  options.pinned = std::move(pinned);
  const http::Client client(std::move(options));

  http::Request request;
  request.method = method;
  request.url = url;
  if (auto body = optional_str(arguments, "body"))
    request.body = std::move(*body);
  auto sent = client.send(request, cancel);
  if (!sent) {
    // A stop requested during the send is reported as cancellation even when the client gave some
    // other error.
    if (sent.error().is(ErrorKind::Cancelled) || cancel.stop_requested())
      return fail(std::string(kToolCancelled), ErrorKind::Cancelled);
    return fail("request failed: " + sent.error().message(), sent.error().kind());
  }
  http::Response& response = *sent;
  std::optional<std::string> location;
  // Location is kept only as visible ASCII, so control bytes never reach the result.
  if (const std::string* value = response.header("location");
      value != nullptr && is_visible_header_value(*value))
    location = *value;
  // Asking for one byte more than the limit tells a body of exactly 204,800 bytes from a longer
  // one: 204,801 bytes read means truncated.
  auto body = response.read_body(kWebBodyLimit + 1);
  if (!body) {
    if (body.error().is(ErrorKind::Cancelled) || cancel.stop_requested())
      return fail(std::string(kToolCancelled), ErrorKind::Cancelled);
    return fail("reading the response failed: " + body.error().message(), body.error().kind());
  }

  ToolOutcome outcome;
  outcome.result =
      std::string(kUntrustedMarker) + "HTTP " + http::status_text(response.status()) + "\n";
  if (location)
    outcome.result += "Redirects are not followed. Location: " + *location + "\n";
  const bool truncated = body->size() > kWebBodyLimit;
  // The cut can fall inside a multi-byte character, which is why the text goes through
  // to_valid_utf8.
  outcome.result += to_valid_utf8(std::string_view(*body).substr(0, kWebBodyLimit));
  if (truncated)
    outcome.result += "\n[response truncated]";
  // A failing status still produces a result; only ok reflects it.
  outcome.ok = response.success();
  outcome.taint_source = "web content from " + parsed.host;
  return outcome;
}

Result<ToolOutcome> http_request(const JsonValue& arguments, std::stop_token cancel) {
  return http_request_with(arguments, std::move(cancel), &resolve_host, &is_refused_address);
}

}  // namespace brenvik::tools
