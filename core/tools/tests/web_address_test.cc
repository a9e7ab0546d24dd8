/*
 * Checks the two pure parsers behind the web tool, one table each: parse_http_url turns a URL into
 * scheme, host and port or a fixed error text, and parse_ip_address with is_blocked_address
 * decides which literal addresses are refused. Each row is traced, so a failing row names its
 * input.
 */
#include "core/tools/web_address.h"

#include <gtest/gtest.h>

#include <string>

namespace brenvik::tools {
namespace {

// Expectations show scheme and host lowercased byte by byte, with percent escapes and non-ASCII
// bytes kept, and brackets stripped from IPv6 hosts. An empty port or a missing port falls back to
// 80 or 443, a leading '+' is accepted, and 65536 is out of range.
TEST(ParseHttpUrl, Table) {
  struct Case {
    const char* url;
    std::string expected;  // "scheme host port" or the error
  };
  // An '@' counts as credentials only before the first '/', '?' or '#', so "a@b?c=d@e" in the path
  // and "#f@x" in the fragment still parse.
  const Case cases[] = {
      {"example.com", "URL must be absolute"},
      {"/path", "URL must be absolute"},
      {"HTTPS://Example.COM/a", "https example.com 443"},
      {"http://example.com", "http example.com 80"},
      {"ftp://example.com/", "only http and https URLs are allowed"},
      {"://example.com", "only http and https URLs are allowed"},
      {"http://example.com/a@b?c=d@e", "http example.com 80"},
      {"http://user@example.com/", "URLs with embedded credentials are not allowed"},
      {"http://user:pw@example.com/", "URLs with embedded credentials are not allowed"},
      {"http://@example.com/", "URLs with embedded credentials are not allowed"},
      {"http://[::1]:8080/x", "http ::1 8080"},
      {"http://[::1]", "http ::1 80"},
      {"http://[::1]junk", "http ::1 80"},
      {"https://[FE80::1]:", "https fe80::1 443"},
      {"http://[]/", "URL has no host"},
      {"http://[::1/", "http [: 1"},
      {"http:///path", "URL has no host"},
      {"http://:80/", "URL has no host"},
      {"http://a:b:80/", "http a:b 80"},
      {"http://host:/", "http host 80"},
      {"http://host:+8443/", "http host 8443"},
      {"http://host:0/", "http host 0"},
      {"http://host:65535/", "http host 65535"},
      {"http://host:65536/", "invalid port"},
      {"http://host:-1/", "invalid port"},
      {"http://host:+/", "invalid port"},
      {"http://host:8a/", "invalid port"},
      {"http://h\xc3\xa9ST%41/", "http h\xc3\xa9st%41 80"},
      {"http://host?q#f", "http host 80"},
      {"http://host#f@x", "http host 80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto parsed = parse_http_url(c.url);
    // A success and an error are folded into one string, so one EXPECT_EQ covers both kinds of
    // row.
    std::string got = parsed
                          ? parsed->scheme + " " + parsed->host + " " + std::to_string(parsed->port)
                          : parsed.error().message();
    EXPECT_EQ(got, c.expected);
  }
}

TEST(BlockedAddress, Table) {
  const char* refused[] = {"127.0.0.1",
                           "127.0.0.53",
                           "169.254.169.254",
                           "0.0.0.0",
                           "255.255.255.255",
                           "239.255.255.250",
                           "224.0.0.1",
                           "::",
                           "::1",
                           "fe80::1",
                           "febf::1",
                           "ff02::1",
                           "::ffff:127.0.0.1",
                           "::ffff:169.254.1.1"};
  const char* allowed[] = {"10.0.0.1",  "192.168.1.1", "172.16.0.1",  "100.64.0.1",      "0.0.0.1",
                           "240.0.0.1", "8.8.8.8",     "::2",         "::ffff:10.0.0.1", "fc00::1",
                           "fec0::1",   "::127.0.0.1", "2001:db8::1", "fe7f::1",         "fec0::"};
  for (const char* text : refused) {
    auto address = parse_ip_address(text);
    ASSERT_TRUE(address) << text;
    EXPECT_TRUE(is_blocked_address(*address)) << text;
  }
  for (const char* text : allowed) {
    auto address = parse_ip_address(text);
    ASSERT_TRUE(address) << text;
    EXPECT_FALSE(is_blocked_address(*address)) << text;
  }
  // An IPv4-mapped address prints back in its dotted form, not as hex groups.
  EXPECT_EQ(ip_address_text(*parse_ip_address("::ffff:10.0.0.1")), "::ffff:10.0.0.1");
  // Host names are not parsed; only literals give an address.
  EXPECT_FALSE(parse_ip_address("localhost"));
}

}  // namespace
}  // namespace brenvik::tools
