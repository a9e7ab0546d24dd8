#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "base/result.h"
#include "core/config.h"

namespace brenvik::speech {

// An address parsed the way the WHATWG URL Standard reads it (leading and trailing control
// characters and spaces dropped, tabs and line breaks removed, a backslash read as a slash in
// http and https addresses, every IPv4 form written as four decimal numbers), held as libcurl's
// own parsed form so that the host that was checked is the host a request reaches.
class SpeechUrl {
 public:
  enum class HostKind { None, Domain, Ipv4, Ipv6 };

  // Fails with "`{}` is not an address" (credentials left out of the address shown).
  static Result<SpeechUrl> parse(std::string_view text);

  const std::string& scheme() const { return m_scheme; }  // lower case
  const std::string& host() const { return m_host; }      // IPv6 in brackets; empty when none
  HostKind host_kind() const { return m_host_kind; }
  bool has_credentials() const { return m_credentials; }
  // On this computer: "localhost" in any case, 127.x.y.z or [::1].
  bool is_loopback() const;

  // libcurl's parsed form, for the request; owned by this object.
  const CURLU* handle() const { return m_handle.get(); }

 private:
  struct Free {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
  };
  std::unique_ptr<CURLU, Free> m_handle;
  std::string m_scheme;
  std::string m_host;
  HostKind m_host_kind = HostKind::None;
  bool m_credentials = false;
};

// The rule for speech addresses: https anywhere, plain http only to this computer, and never a
// user name or password. The result tells whether the address is on this computer.
Result<bool> check_speech_url(std::string_view address);

// check_speech_url's rule for an address already parsed.
Result<bool> check_speech_url(const SpeechUrl& url, std::string_view address);

// The address as it may be shown in a message: anything before an "@" of its authority (a user
// name or password) is left out.
std::string shown_address(std::string_view address);

// The effective service addresses, every trailing "/" removed.
std::string effective_stt_base(const VoiceConfig& voice);
std::string effective_tts_base(const VoiceConfig& voice);

// Whether the effective address passes the check and is on this computer.
bool stt_is_local(const VoiceConfig& voice);
bool tts_is_local(const VoiceConfig& voice);

}  // namespace brenvik::speech
