#pragma once

// Reaching a host only at addresses that were checked beforehand, so that no second lookup of
// its name can lead elsewhere.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef void CURL;
struct curl_slist;

namespace brenvik::http {

struct PinnedHost {
  std::string scheme;  // "http" or "https"
  std::string host;    // as checked: lower case, an IPv6 address without brackets
  uint16_t port = 0;
  std::vector<std::string> addresses;  // numeric IPv4 or IPv6 addresses
};

// The proxy that the environment names for a request of this scheme to this host, as curl
// reads the variables (http_proxy; https_proxy or HTTPS_PROXY; all_proxy or ALL_PROXY), or none,
// also when no_proxy (or NO_PROXY) covers the host: "*", the host itself, or a domain it lies in.
std::optional<std::string> environment_proxy(std::string_view scheme, std::string_view host);

// What a pinned transfer holds while it runs; for the client's own use.
class Pin {
 public:
  ~Pin();
  // Sets up the handle: with a proxy from the environment, that proxy (which resolves the name
  // itself); otherwise a direct connection whose name resolves to the pinned addresses only and
  // whose sockets may open to no other address.
  static std::unique_ptr<Pin> apply(CURL* easy, const PinnedHost& pinned);

 private:
  Pin() = default;
  struct Address;
  std::vector<Address> m_allowed;
  curl_slist* m_resolve = nullptr;
  std::string m_proxy;
};

}  // namespace brenvik::http
