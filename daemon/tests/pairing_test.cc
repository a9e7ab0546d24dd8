/*
 * Tests the pairing code from creation to use, plus the two helpers that build the pairing link
 * and its QR picture. The Pairing fixture reads and writes the raw record kept under
 * kPairingMetaKey, so tests can compare it before and after each check. Creating a code stores a
 * JSON record holding its expiry and its 64-hex-digit hash. A right, unexpired check rewrites that
 * record as "{}". Wrong, expired, malformed and racing checks are each pinned down, as are host
 * filtering, verbatim link formatting and the geometry and decoding of the rendered SVG.
 */
#include "daemon/pairing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>

#include "base/id.h"
#include "ledger/hash.h"
#include "store/ledger_reads.h"
#include "store/tests/test_store.h"

namespace brenvik {
namespace {

using testing::StoreTest;

class Pairing : public StoreTest {
 protected:
  // The outer value() fails the test if the read fails; the optional it yields is empty when no
  // record exists under the key.
  std::optional<std::string> stored() { return get_meta(store(), kPairingMetaKey).value(); }
  void store_value(const std::string& value) {
    ASSERT_TRUE(set_meta(store(), kPairingMetaKey, value));
  }
  // value() turns a store failure into a test failure, so use this only where an error is not
  // expected.
  bool check(std::string_view code) { return check_pairing_code(store(), code).value(); }
};

TEST_F(Pairing, CodeIsStoredAsItsHashWithAnExpiry) {
  // Taking the time before creation bounds the expiry from below, and now_ms() after creation
  // bounds it from above.
  int64_t before = now_ms();
  auto code = create_pairing_code(store()).value();
  EXPECT_TRUE(std::regex_match(code, std::regex("[0-9a-f]{10}"))) << code;
  std::smatch m;
  auto value = stored().value();
  // The regex fixes both the key order and the exact shape: an integer expiry, then a 64-character
  // lowercase hex hash.
  ASSERT_TRUE(
      std::regex_match(value, m, std::regex(R"re(\{"expires":(\d+),"hash":"([0-9a-f]{64})"\})re")))
      << value;
  int64_t expires = std::stoll(m[1]);
  // Together with the next check, this shows the expiry is the creation time plus kPairingValidMs.
  EXPECT_GE(expires, before + kPairingValidMs);
  EXPECT_LE(expires, now_ms() + kPairingValidMs);
  EXPECT_EQ(m[2], hash_hex(code));
  EXPECT_EQ(value.find(code), std::string::npos) << "the code itself is never stored";
}

TEST_F(Pairing, ChecksOfOneCode) {
  auto code = create_pairing_code(store()).value();
  auto pending = stored();
  // A well-formed but wrong code gives false without touching the pending record.
  EXPECT_FALSE(check("0000000000"));
  EXPECT_EQ(stored(), pending) << "a wrong guess leaves the code pending";
  std::string upper = code;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(c));
  // Uppercasing changes the code only if it holds a letter from a to f; when it does, the check
  // must be case-sensitive.
  if (upper != code) {
    EXPECT_FALSE(check(upper));
  }
  EXPECT_TRUE(check(code));
  // Success consumes the record, so a code works only once.
  EXPECT_EQ(stored(), "{}");
  EXPECT_FALSE(check(code)) << "used up";

  // Each new code overwrites the record, so only the latest one can pair.
  auto first = create_pairing_code(store()).value();
  auto second = create_pairing_code(store()).value();
  EXPECT_FALSE(check(first)) << "replaced";
  EXPECT_TRUE(check(second));
}

TEST_F(Pairing, ExpiryIsExclusive) {
  auto code = create_pairing_code(store()).value();
  auto value = stored().value();
  // The first ':' follows "expires", and stoll stops at the comma, so {"expires":123,"hash":"…"}
  // yields 123.
  int64_t expires = std::stoll(value.substr(value.find(':') + 1));
  // The third argument stands in for the current time. At exactly the expiry the code is already
  // refused, so it is valid only while now < expires.
  EXPECT_FALSE(check_pairing_code(store(), code, expires).value());
  EXPECT_FALSE(check_pairing_code(store(), code, expires + 1).value());
  // An expired check leaves the record in place rather than clearing it.
  EXPECT_EQ(stored(), value) << "an expired code stays until the next one";
  EXPECT_TRUE(check_pairing_code(store(), code, expires - 1).value());
}

// Each value is written by hand and the real code is checked against it. JSON that parses but does
// not describe a live record gives false, text that is not JSON gives an error, and neither
// outcome rewrites the record.
TEST_F(Pairing, StoredValuesThatGiveFalseOrFail) {
  const std::string code = "abcdef0123";
  const std::string hash = hash_hex(code);
  // A minute ahead, so that the expiry is never the reason for false in cases where it is well
  // formed.
  const int64_t later = now_ms() + 60'000;
  struct Case {
    std::string value;
    bool fails;
  };
  // The cases are: wrong top-level types, a non-string hash, a missing, textual, floating or
  // beyond-int64 expiry, and a hash one digit short.
  for (const Case& c : std::vector<Case>{
           {"{}", false},
           {"[]", false},
           {"\"" + hash + "\"", false},
           {R"({"expires":)" + std::to_string(later) + R"(,"hash":7})", false},
           {R"({"hash":")" + hash + R"("})", false},  // no expiry counts as 0
           {R"({"expires":"soon","hash":")" + hash + R"("})", false},
           {R"({"expires":1e300,"hash":")" + hash + R"("})", false},
           {R"({"expires":18446744073709551615,"hash":")" + hash + R"("})", false},
           {R"({"expires":)" + std::to_string(later) + R"(,"hash":")" + hash.substr(1) + R"("})",
            false},
           {"not json", true},
           {"{\"hash\":", true},
       }) {
    SCOPED_TRACE(c.value);
    store_value(c.value);
    auto checked = check_pairing_code(store(), code);
    EXPECT_EQ(checked.has_value(), !c.fails);
    if (checked) {
      EXPECT_FALSE(*checked);
    }
    EXPECT_EQ(stored(), c.value);
  }
  // This control record differs from the cases above only in being well formed, so each false
  // above came from the altered field.
  store_value(R"({"expires":)" + std::to_string(later) + R"(,"hash":")" + hash + R"("})");
  EXPECT_TRUE(check(code)) << "the hand-made value itself is good";
}

// An absent record means false, not an error.
TEST_F(Pairing, NoValueIsFalse) {
  EXPECT_FALSE(check("abcdef0123"));
}

// Many rounds of two checks racing for one code: exactly one wins each round.
TEST_F(Pairing, RacingChecksPairOnce) {
  // Fifty rounds make it likely that the two checks truly overlap at least once.
  for (int round = 0; round < 50; ++round) {
    auto code = create_pairing_code(store()).value();
    std::atomic<int> wins = 0, errors = 0;
    // Both threads spin on this flag, so they start their checks as close together as possible.
    std::atomic<bool> go = false;
    auto racer = [&] {
      while (!go)
        std::this_thread::yield();
      // Failures are counted apart from losses, so a store conflict shows up instead of passing as
      // a lost race.
      auto result = check_pairing_code(store(), code);
      if (!result)
        ++errors;
      else if (*result)
        ++wins;
    };
    std::thread a(racer), b(racer);
    go = true;
    a.join();
    b.join();
    ASSERT_EQ(errors, 0);
    // Exactly one true per round requires that checking and consuming the code happen as one step.
    ASSERT_EQ(wins, 1) << "round " << round;
  }
}

TEST(PairingLink, Format) {
  EXPECT_EQ(
      format_pairing_uri("192.168.1.5", 7311, std::string(64, 'a'), "0123456789"),
      "brenvik://pair?host=192.168.1.5&port=7311&key=" + std::string(64, 'a') + "&code=0123456789");
  // Because formatting escapes nothing, the host must be filtered before it reaches the link.
  EXPECT_EQ(format_pairing_uri("a b&c", 0, "", ""), "brenvik://pair?host=a b&c&port=0&key=&code=")
      << "nothing is escaped";
}

// The host goes into the link only as a host name or an IP address, so that nothing it holds can
// add to or change the link's other parts.
TEST(PairingLink, HostsAreNamesOrAddresses) {
  const std::string label63(63, 'a');
  // Three 63-character labels plus 61 characters and three dots make 253 characters, the longest
  // accepted name; one more character is refused.
  const std::string longest = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  struct Case {
    std::string host;
    std::optional<std::string> in_link;  // none: refused
  } cases[] = {
      {"192.168.1.5", "192.168.1.5"},
      {"my-computer", "my-computer"},
      {"Laptop.local", "Laptop.local"},
      {"x1.example.org", "x1.example.org"},
      {"7eleven", "7eleven"},
      {longest, longest},
      {"::1", "[::1]"},
      {"[::1]", "[::1]"},
      {"fe80::1:2", "[fe80::1:2]"},
      {"::ffff:10.0.0.5", "[::ffff:10.0.0.5]"},
      {"10.0.0.5&port=9999&key=00", std::nullopt},
      {"my computer", std::nullopt},
      {"host\nname", std::nullopt},
      {"host\x7f", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"", std::nullopt},
      {"10.0.0.5:7311", std::nullopt},
      {"10.0.0.256", std::nullopt},
      {"10.0.0", std::nullopt},
      {"010.0.0.5", std::nullopt},
      {"a..b", std::nullopt},
      {".a", std::nullopt},
      {"a.", std::nullopt},
      {"-a", std::nullopt},
      {"a-.b", std::nullopt},
      {"under_score", std::nullopt},
      {"caf\xc3\xa9", std::nullopt},
      {label63 + "a", std::nullopt},
      {longest + "b", std::nullopt},
      {"[10.0.0.5]", std::nullopt},
      {"[::1", std::nullopt},
      {"::1]", std::nullopt},
      {"[[::1]]", std::nullopt},
      {"fe80::1%eth0", std::nullopt},
      {"[::1]:7311", std::nullopt},
      {"h/p", std::nullopt},
      {"h?x", std::nullopt},
      {"h#x", std::nullopt},
  };
  // Only plain IPv6 forms are accepted, and they come back bracketed. IPv4 needs four decimal
  // parts of at most 255 with no leading zeros. Names need ASCII letters, digits and inner hyphens
  // in non-empty labels of at most 63 characters. Ports, zone ids, a bracketed IPv4 and path,
  // query or fragment characters are refused, all with one message.
  for (const Case& c : cases) {
    auto host = pairing_link_host(c.host);
    if (c.in_link) {
      ASSERT_TRUE(host) << c.host << ": " << host.error().message();
      EXPECT_EQ(*host, *c.in_link);
    } else {
      ASSERT_FALSE(host) << c.host << " gave " << *host;
      EXPECT_EQ(host.error().message(), "`host` is not a host name or an IP address");
    }
  }
}

TEST_F(Pairing, TheLinkCarriesTheCheckedHost) {
  // The check is a prefix test (rfind at position 0). It shows the bare IPv6 address went through
  // the same host filter and came out bracketed.
  auto link = make_pairing_uri(store(), "::1", 7311, "0123456789");
  ASSERT_TRUE(link) << link.error().message();
  EXPECT_EQ(link->rfind("brenvik://pair?host=[::1]&port=7311&key=", 0), 0u) << *link;
  // A host that would inject its own port and key parameters is refused with the filter's message.
  auto refused = make_pairing_uri(store(), "10.0.0.5&port=9999&key=00", 7311, "0123456789");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "`host` is not a host name or an IP address");
}

// Runs a shell command and returns everything it wrote to standard output, or an empty string if
// the pipe cannot be opened.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe)
    return out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
    out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// The picture is read back by a real decoder, and its geometry follows the drawing rules.
TEST(PairingQr, DecodesToTheLinkWithItsGeometry) {
  testing::TempDir dir;
  const std::vector<std::string> links = {
      format_pairing_uri("192.168.1.5", 7311, std::string(64, 'f'), "0123456789"),
      format_pairing_uri("10.0.0.2", 65535, std::string(64, '0'), "ffffffffff"),
      "x",
      std::string("brenvik://pair?host=a\0b", 23),
  };
  for (const auto& link : links) {
    SCOPED_TRACE(link);
    auto svg = render_pairing_qr(link).value();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        svg, m, std::regex(R"re(width="(\d+)" height="(\d+)" viewBox="0 0 (\d+) (\d+)")re")));
    int total = std::stoi(m[1]);
    EXPECT_EQ(m[2], m[1]);
    // The picture is square and at least 240 pixels wide.
    EXPECT_GE(total, 240);
    EXPECT_NE(svg.find("crispEdges"), std::string::npos);
    EXPECT_NE(svg.find(R"(fill="#fff")"), std::string::npos);
    // Module size: the smallest whole number that reaches 240 over width + 8 modules.
    ASSERT_TRUE(std::regex_search(svg, m, std::regex(R"(M(\d+),(\d+)h(\d+)v(\d+)h-(\d+)z)")));
    int unit = std::stoi(m[3]);
    ASSERT_EQ(total % unit, 0);
    // side counts modules across, including the quiet zone.
    int side = total / unit;
    // unit is 240/side rounded up. For the smallest symbol, side is 29, unit is 9 and total is
    // 261.
    EXPECT_EQ(unit, (240 + side - 1) / side);
    // The smallest symbol is 21 modules wide, plus a quiet zone of four modules on each side.
    EXPECT_GE(side, 21 + 8);
    int min_x = total, min_y = total, max_x = 0, max_y = 0;
    std::regex square(R"(M(\d+),(\d+)h)");
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), square);
         it != std::sregex_iterator(); ++it) {
      int x = std::stoi((*it)[1]), y = std::stoi((*it)[2]);
      ASSERT_EQ(x % unit, 0);
      ASSERT_EQ(y % unit, 0);
      min_x = std::min(min_x, x), min_y = std::min(min_y, y);
      max_x = std::max(max_x, x), max_y = std::max(max_y, y);
    }
    // The finder patterns touch every edge of the code, so the margin is exactly 4 modules.
    EXPECT_EQ(min_x, 4 * unit);
    EXPECT_EQ(min_y, 4 * unit);
    // The last dark module starts one unit inside the 4-module margin, hence total minus five
    // units.
    EXPECT_EQ(max_x, total - 5 * unit);
    EXPECT_EQ(max_y, total - 5 * unit);

    if (link.find('\0') != std::string::npos)
      continue;  // the decoder's text output stops at a NUL
    // The SVG is converted to PNG and read back raw by a barcode reader, which ends its output
    // with a newline.
    std::string svg_path = dir.file("qr.svg"), png_path = dir.file("qr.png");
    std::ofstream(svg_path) << svg;
    ASSERT_EQ(
        std::system(("rsvg-convert -o '" + png_path + "' '" + svg_path + "' 2>/dev/null").c_str()),
        0);
    EXPECT_EQ(run("zbarimg --raw -q '" + png_path + "' 2>/dev/null"), link + "\n");
  }
}

TEST(PairingQr, TooLongALinkFails) {
  // 3000 bytes is more than any QR symbol can carry, so rendering fails with the InvalidInput
  // kind.
  auto failed = render_pairing_qr(std::string(3000, 'a'));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::InvalidInput);
}

}  // namespace
}  // namespace brenvik
