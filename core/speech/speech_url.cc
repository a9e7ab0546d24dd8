#include "core/speech/speech_url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstring>

namespace brenvik::speech {
namespace {

constexpr std::string_view kOpenAiBase = "https://api.openai.com/v1";
constexpr std::string_view kElevenLabsBase = "https://api.elevenlabs.io";

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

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
  return fail("`" + shown_address(text) + "` is not an address");
}

bool accepted_and_local(const std::string& base) {
  auto checked = check_speech_url(base);
  return checked && *checked;
}

std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/')
    text.pop_back();
  return text;
}

}  // namespace

Result<SpeechUrl> SpeechUrl::parse(std::string_view text) {
  std::string prepared = whatwg_prepare(text);
  // libcurl reads a C string: a NUL would hide the rest of the address from it.
  if (prepared.find('\0') != std::string::npos)
    return not_an_address(text);
  SpeechUrl url;
  url.m_handle.reset(curl_url());
  if (!url.m_handle)
    fatal("http client: cannot make a URL handle");
  CURLU* h = url.m_handle.get();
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

bool SpeechUrl::is_loopback() const {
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

Result<bool> check_speech_url(const SpeechUrl& url, std::string_view address) {
  if (url.has_credentials())
    return fail("an address with a user name or password in it is not accepted");
  if (url.host_kind() == SpeechUrl::HostKind::None)
    return fail("`" + shown_address(address) + "` names no computer");
  bool local = url.is_loopback();
  if (url.scheme() == "https" || (url.scheme() == "http" && local))
    return local;
  return fail("a speech service is reached over https, or on this computer");
}

Result<bool> check_speech_url(std::string_view address) {
  SpeechUrl url = TRY(SpeechUrl::parse(address));
  return check_speech_url(url, address);
}

std::string shown_address(std::string_view address) {
  // Generous on purpose: from the authority's start to the last "@" before any query or
  // fragment, whether or not a parser would call it a user name.
  std::string text(address);
  size_t start = 0;
  std::string scheme = leading_scheme(text);
  size_t after = scheme.size() + 1;
  if (!scheme.empty() && after < text.size() && (text[after] == '/' || text[after] == '\\')) {
    start = after;
    while (start < text.size() && (text[start] == '/' || text[start] == '\\'))
      ++start;
  }
  size_t end = text.find_first_of("?#", start);
  std::string_view head = std::string_view(text).substr(0, end);
  size_t at = head.rfind('@');
  if (at != std::string_view::npos && at >= start)
    text.erase(start, at + 1 - start);
  return text;
}

std::string effective_stt_base(const VoiceConfig& voice) {
  return without_trailing_slashes(voice.stt_base_url ? *voice.stt_base_url
                                                     : std::string(kOpenAiBase));
}

std::string effective_tts_base(const VoiceConfig& voice) {
  if (voice.tts_base_url)
    return without_trailing_slashes(*voice.tts_base_url);
  if (voice.tts_provider && *voice.tts_provider == "elevenlabs")
    return std::string(kElevenLabsBase);
  return std::string(kOpenAiBase);
}

bool stt_is_local(const VoiceConfig& voice) {
  return accepted_and_local(effective_stt_base(voice));
}

bool tts_is_local(const VoiceConfig& voice) {
  return accepted_and_local(effective_tts_base(voice));
}

}  // namespace brenvik::speech
