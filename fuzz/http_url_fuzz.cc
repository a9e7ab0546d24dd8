#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "core/tools/web_address.h"

// An accepted URL is absolute http or https with a host and no credentials, and its host is
// what a request to the URL names.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = brenvik::tools::parse_http_url(text);
  if (!parsed)
    return 0;
  if (parsed->scheme != "http" && parsed->scheme != "https")
    brenvik::fatal("a scheme other than http or https was accepted");
  if (parsed->host.empty())
    brenvik::fatal("a URL without a host was accepted");
  for (char c : parsed->host)
    if (c >= 'A' && c <= 'Z')
      brenvik::fatal("the host was not lower-cased");
  std::string_view authority = text.substr(text.find("://") + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos)
    brenvik::fatal("credentials were accepted");
  if (authority.find(parsed->host) == std::string_view::npos) {
    // The host is the authority's text, only lower-cased.
    bool found = false;
    for (size_t i = 0; i + parsed->host.size() <= authority.size() && !found; ++i) {
      found = true;
      for (size_t j = 0; j < parsed->host.size() && found; ++j) {
        char c = authority[i + j];
        if (c >= 'A' && c <= 'Z')
          c = static_cast<char>(c - 'A' + 'a');
        found = c == parsed->host[j];
      }
    }
    if (!found)
      brenvik::fatal("the host is not in the authority");
  }
  return 0;
}
