#include "core/http/url.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <cstring>
#include <utility>

#include "base/ascii.h"
#include "base/shown_value.h"

namespace brenvik::http {
namespace {

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp";
}

// The scheme at the start of the text, lower-cased, or empty when there is none.
std::string leading_scheme(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0)
    return {};
  std::string scheme;
  for (size_t i = 0; i < colon; ++i) {
    char c = text[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool ok = alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok)
      return {};
    scheme += ascii_lower(c);
  }
  return scheme;
}

// The WHATWG parser's own steps that libcurl does not take.
std::string whatwg_prepare(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20)
    text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20)
    text.remove_suffix(1);
  std::string out;
  out.reserve(text.size() + 2);
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r')
      out += c;
  std::string scheme = leading_scheme(out);
  if (!is_special_scheme(scheme))
    return out;
  // Special schemes take any run of slashes or backslashes after the colon as "//", and a
  // backslash as a slash before the query and fragment.
  size_t rest = scheme.size() + 1;
  while (rest < out.size() && (out[rest] == '/' || out[rest] == '\\'))
    ++rest;
  std::string prepared = scheme + "://";
  bool in_query = false;
  for (size_t i = rest; i < out.size(); ++i) {
    char c = out[i];
    if (c == '?' || c == '#')
      in_query = true;
    prepared += (!in_query && c == '\\') ? '/' : c;
  }
  return prepared;
}

// WHATWG's "ends in a number": such a host is read as IPv4 or refused, never as a name.
bool ends_in_number(std::string_view host) {
  if (!host.empty() && host.back() == '.')
    host.remove_suffix(1);
  size_t dot = host.rfind('.');
  std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (last.empty())
    return false;
  if (last.find_first_not_of("0123456789") == std::string_view::npos)
    return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X'))
    return last.substr(2).find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
  return false;
}

std::string curl_part(CURLU* url, CURLUPart part, CURLUcode* code = nullptr) {
  char* value = nullptr;
  CURLUcode rc = curl_url_get(url, part, &value, 0);
  if (code)
    *code = rc;
  std::string out = (rc == CURLUE_OK && value) ? value : "";
  curl_free(value);
  return out;
}

tl::unexpected<Error> not_an_address(std::string_view text) {
  return fail("`" + shown_value(shown_address(text)) + "` is not an address",
              ErrorKind::InvalidInput);
}

}  // namespace

Url::Url(const Url& other)
    : m_scheme(other.m_scheme),
      m_host(other.m_host),
      m_host_kind(other.m_host_kind),
      m_credentials(other.m_credentials) {
  if (other.m_handle) {
    m_handle = curl_url_dup(other.m_handle);
    if (!m_handle)
      fatal("http client: out of memory");
  }
}

Url& Url::operator=(const Url& other) {
  if (this != &other) {
    Url copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Url::Url(Url&& other) noexcept
    : m_handle(std::exchange(other.m_handle, nullptr)),
      m_scheme(std::move(other.m_scheme)),
      m_host(std::move(other.m_host)),
      m_host_kind(other.m_host_kind),
      m_credentials(other.m_credentials) {}

Url& Url::operator=(Url&& other) noexcept {
  if (this != &other) {
    curl_url_cleanup(m_handle);
    m_handle = std::exchange(other.m_handle, nullptr);
    m_scheme = std::move(other.m_scheme);
    m_host = std::move(other.m_host);
    m_host_kind = other.m_host_kind;
    m_credentials = other.m_credentials;
  }
  return *this;
}

Url::~Url() {
  curl_url_cleanup(m_handle);
}

Result<Url> Url::parse(std::string_view text) {
  std::string prepared = whatwg_prepare(text);
  // libcurl reads a C string: a NUL would hide the rest of the address from it.
  if (prepared.find('\0') != std::string::npos)
    return not_an_address(text);
  Url url;
  url.m_handle = curl_url();
  if (!url.m_handle)
    fatal("http client: cannot make a URL handle");
  CURLU* h = url.m_handle;
  if (curl_url_set(h, CURLUPART_URL, prepared.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return not_an_address(text);
  url.m_scheme = curl_part(h, CURLUPART_SCHEME);
  for (char& c : url.m_scheme)
    c = ascii_lower(c);
  url.m_credentials =
      !curl_part(h, CURLUPART_USER).empty() || !curl_part(h, CURLUPART_PASSWORD).empty();
  CURLUcode host_code = CURLUE_OK;
  url.m_host = curl_part(h, CURLUPART_HOST, &host_code);
  if (host_code == CURLUE_NO_HOST || url.m_host.empty()) {
    url.m_host.clear();
    return url;
  }
  if (host_code != CURLUE_OK)
    return not_an_address(text);
  if (url.m_host.front() == '[') {
    // A zone id is no part of a WHATWG address.
    CURLUcode zone_code = CURLUE_OK;
    curl_part(h, CURLUPART_ZONEID, &zone_code);
    in6_addr addr{};
    std::string inner = url.m_host.substr(1, url.m_host.size() - 2);
    if (zone_code == CURLUE_OK || url.m_host.back() != ']' ||
        inet_pton(AF_INET6, inner.c_str(), &addr) != 1)
      return not_an_address(text);
    url.m_host_kind = HostKind::Ipv6;
    return url;
  }
  in_addr v4{};
  if (inet_pton(AF_INET, url.m_host.c_str(), &v4) == 1) {
    url.m_host_kind = HostKind::Ipv4;
    return url;
  }
  // Curl has already rewritten every valid IPv4 form; what still ends in a number is one the
  // standard refuses (or one the resolver would read in its own way).
  if (ends_in_number(url.m_host))
    return not_an_address(text);
  url.m_host_kind = HostKind::Domain;
  return url;
}

bool Url::is_loopback() const {
  switch (m_host_kind) {
    case HostKind::Domain: {
      if (m_host.size() != 9)
        return false;
      for (size_t i = 0; i < 9; ++i)
        if (ascii_lower(m_host[i]) != "localhost"[i])
          return false;
      return true;
    }
    case HostKind::Ipv4:
      return m_host.starts_with("127.");
    case HostKind::Ipv6: {
      in6_addr addr{};
      std::string inner = m_host.substr(1, m_host.size() - 2);
      return inet_pton(AF_INET6, inner.c_str(), &addr) == 1 &&
             std::memcmp(&addr, &in6addr_loopback, sizeof addr) == 0;
    }
    case HostKind::None:
      return false;
  }
  return false;
}

std::string Url::text() const {
  return curl_part(m_handle, CURLUPART_URL);
}

std::string Url::text_without_credentials() const {
  CURLU* copy = curl_url_dup(m_handle);
  if (!copy)
    fatal("http client: out of memory");
  curl_url_set(copy, CURLUPART_USER, nullptr, 0);
  curl_url_set(copy, CURLUPART_PASSWORD, nullptr, 0);
  std::string out = curl_part(copy, CURLUPART_URL);
  curl_url_cleanup(copy);
  return out;
}

namespace {

// The text with everything from the authority's start up to the last "@" before the first of
// `ends` left out. An address without "scheme://" is taken to start with its authority, so that
// "user:key@host" loses its key too.
std::string without_user_part(std::string_view address, const char* ends) {
  std::string text(address);
  size_t start = 0;
  std::string scheme = leading_scheme(text);
  size_t after = scheme.size() + 1;
  if (!scheme.empty() && after < text.size() && (text[after] == '/' || text[after] == '\\')) {
    start = after;
    while (start < text.size() && (text[start] == '/' || text[start] == '\\'))
      ++start;
  }
  size_t end = text.find_first_of(ends, start);
  std::string_view head = std::string_view(text).substr(0, end);
  size_t at = head.rfind('@');
  if (at != std::string_view::npos && at >= start)
    text.erase(start, at + 1 - start);
  return text;
}

}  // namespace

std::string url_without_credentials(std::string_view url) {
  return without_user_part(url, "/?#");
}

std::string shown_address(std::string_view address) {
  // Generous on purpose: up to the last "@" before any query or fragment, whether or not a
  // parser would call it a user name.
  return without_user_part(address, "?#");
}

Result<void> refuse_credentials(const Url& url) {
  if (url.has_credentials())
    return fail("an address with a user name or password in it is not accepted");
  return {};
}

}  // namespace brenvik::http
