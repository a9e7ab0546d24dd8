#include "core/http/pinned_host.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "base/ascii.h"
#include "base/result.h"

namespace brenvik::http {

namespace {

const char* first_set(std::initializer_list<const char*> names) {
  for (const char* name : names)
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0')
      return value;
  return nullptr;
}

// no_proxy as curl reads it: a comma-separated list of names, each covering itself and the
// names below it; a leading dot is ignored and "*" covers everything.
bool no_proxy_covers(std::string_view list, std::string_view host) {
  if (!host.empty() && host.back() == '.')
    host.remove_suffix(1);
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view entry = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t'))
      entry.remove_prefix(1);
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t'))
      entry.remove_suffix(1);
    if (entry == "*")
      return true;
    if (!entry.empty() && entry.front() == '.')
      entry.remove_prefix(1);
    if (!entry.empty() && entry.back() == '.')
      entry.remove_suffix(1);
    if (entry.empty() || entry.size() > host.size())
      continue;
    std::string_view tail = host.substr(host.size() - entry.size());
    if (ascii_iequal(tail, entry) &&
        (tail.size() == host.size() || host[host.size() - entry.size() - 1] == '.'))
      return true;
  }
  return false;
}

}  // namespace

struct Pin::Address {
  int family = AF_UNSPEC;
  std::array<unsigned char, 16> bytes{};
};

std::optional<std::string> environment_proxy(std::string_view scheme, std::string_view host) {
  const char* proxy =
      scheme == "https" ? first_set({"https_proxy", "HTTPS_PROXY"}) : first_set({"http_proxy"});
  if (proxy == nullptr)
    proxy = first_set({"all_proxy", "ALL_PROXY"});
  if (proxy == nullptr)
    return std::nullopt;
  if (const char* list = first_set({"no_proxy", "NO_PROXY"}); list && no_proxy_covers(list, host))
    return std::nullopt;
  return std::string(proxy);
}

Pin::~Pin() {
  curl_slist_free_all(m_resolve);
}

std::unique_ptr<Pin> Pin::apply(CURL* easy, const PinnedHost& pinned) {
  std::unique_ptr<Pin> pin(new Pin());
  auto set = [&](CURLoption option, auto value) {
    if (curl_easy_setopt(easy, option, value) != CURLE_OK)
      fatal("http client: a curl option is missing");
  };
  if (auto proxy = environment_proxy(pinned.scheme, pinned.host)) {
    pin->m_proxy = std::move(*proxy);
    set(CURLOPT_PROXY, pin->m_proxy.c_str());
    return pin;
  }
  set(CURLOPT_PROXY, "");

  // An IPv6 host is an address, which curl never looks up; curl cannot read one as the name of a
  // resolve entry, so it gets none and the socket check alone holds it to the pinned addresses.
  const bool literal_v6 = pinned.host.find(':') != std::string::npos;
  std::string entry = pinned.host + ":" + std::to_string(pinned.port) + ":";
  for (size_t i = 0; i < pinned.addresses.size(); ++i) {
    const std::string& text = pinned.addresses[i];
    Address address;
    if (::inet_pton(AF_INET, text.c_str(), address.bytes.data()) == 1)
      address.family = AF_INET;
    else if (::inet_pton(AF_INET6, text.c_str(), address.bytes.data()) == 1)
      address.family = AF_INET6;
    else
      continue;
    pin->m_allowed.push_back(address);
    if (i > 0)
      entry += ",";
    entry += address.family == AF_INET6 ? "[" + text + "]" : text;
  }
  if (!literal_v6) {
    pin->m_resolve = curl_slist_append(nullptr, entry.c_str());
    if (pin->m_resolve == nullptr)
      fatal("http client: out of memory");
    set(CURLOPT_RESOLVE, pin->m_resolve);
  }

  // Whatever spelling of the name curl looks up, a socket opens only to a pinned address.
  curl_opensocket_callback open = [](void* data, curlsocktype, curl_sockaddr* target) {
    const auto* self = static_cast<const Pin*>(data);
    const unsigned char* bytes = nullptr;
    size_t size = 0;
    if (target->family == AF_INET) {
      bytes = reinterpret_cast<const unsigned char*>(
          &reinterpret_cast<const sockaddr_in*>(&target->addr)->sin_addr);
      size = 4;
    } else if (target->family == AF_INET6) {
      bytes = reinterpret_cast<const unsigned char*>(
          &reinterpret_cast<const sockaddr_in6*>(&target->addr)->sin6_addr);
      size = 16;
    }
    for (const Address& allowed : self->m_allowed)
      if (bytes != nullptr && allowed.family == target->family &&
          std::memcmp(allowed.bytes.data(), bytes, size) == 0)
        return static_cast<curl_socket_t>(
            ::socket(target->family, target->socktype | SOCK_CLOEXEC, target->protocol));
    return CURL_SOCKET_BAD;
  };
  set(CURLOPT_OPENSOCKETFUNCTION, open);
  set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(pin.get()));
  return pin;
}

}  // namespace brenvik::http
