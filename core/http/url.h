#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

// libcurl's parsed URL (CURLU), which never leaves the HTTP client.
struct Curl_URL;

namespace brenvik::http {

// An address parsed the way the WHATWG URL Standard reads it (leading and trailing control
// characters and spaces dropped, tabs and line breaks removed, a backslash read as a slash in
// http and https addresses, every IPv4 form written as four decimal numbers). A request sent to
// it reaches the very host that was parsed and checked here.
class Url {
 public:
  enum class HostKind { None, Domain, Ipv4, Ipv6 };

  // Fails with "`{}` is not an address" (credentials left out of the address shown), of kind
  // InvalidInput.
  static Result<Url> parse(std::string_view text);

  Url(const Url& other);
  Url& operator=(const Url& other);
  Url(Url&& other) noexcept;
  Url& operator=(Url&& other) noexcept;
  ~Url();

  const std::string& scheme() const { return m_scheme; }  // lower case
  const std::string& host() const { return m_host; }      // IPv6 in brackets; empty when none
  HostKind host_kind() const { return m_host_kind; }
  bool has_credentials() const { return m_credentials; }
  // On this computer: "localhost" in any case, 127.x.y.z or [::1].
  bool is_loopback() const;

  // The whole address as a request sends it.
  std::string text() const;
  // The same without a user name or password, for messages.
  std::string text_without_credentials() const;

 private:
  Url() = default;
  friend class Transfer;

  Curl_URL* m_handle = nullptr;  // owned
  std::string m_scheme;
  std::string m_host;
  HostKind m_host_kind = HostKind::None;
  bool m_credentials = false;
};

// The URL without the user name and password of its authority ("https://u:p@h/x" gives
// "https://h/x", "u:p@h:8/v1" gives "h:8/v1"), for error texts: credentials never reach a
// message. The authority ends at the first "/", "?" or "#".
std::string url_without_credentials(std::string_view url);

// The address as it may be shown in a message whatever its form: anything before an "@" of its
// authority (a user name or password) is left out, also when the text is no well-formed URL.
std::string shown_address(std::string_view address);

// An address kept in the settings or given to a service must not carry a user name or password
// (they would be stored and shown in the clear): fails with "an address with a user name or
// password in it is not accepted" when `url` has either.
Result<void> refuse_credentials(const Url& url);

}  // namespace brenvik::http
