/*
 * Tests identifier making, the millisecond clock and hex conversion. An id is a prefix, an
 * underscore and sixteen lowercase hex digits, and ids differ across calls. Timespec conversion
 * clamps times before the epoch to zero and truncates. Hex decoding accepts either case but
 * refuses odd lengths, non-hex digits and a wrong exact size.
 */
#include "base/id.h"

#include <gtest/gtest.h>

#include <set>

#include "base/hex.h"

namespace brenvik {
namespace {

// Only lowercase digits pass, so an uppercase id fails the check, while an empty string passes.
bool is_lower_hex(std::string_view s) {
  return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TEST(NewId, PrefixUnderscoreAndSixteenLowercaseHexDigits) {
  for (std::string_view prefix : {"s", "", "sch", "skilljob"}) {
    std::string id = new_id(prefix);
    // The size is the prefix plus one underscore plus sixteen digits, so "sch" gives 20.
    ASSERT_EQ(id.size(), prefix.size() + 17) << id;
    EXPECT_EQ(id.substr(0, prefix.size()), prefix);
    EXPECT_EQ(id[prefix.size()], '_');
    EXPECT_TRUE(is_lower_hex(std::string_view(id).substr(prefix.size() + 1))) << id;
  }
}

TEST(NewId, CallsGiveDifferentIdentifiers) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i)
    seen.insert(new_id("g"));
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(NowMs, ClockRule) {
  EXPECT_EQ(ms_from_timespec(-1, 999999999), 0);  // before 1970
  EXPECT_EQ(ms_from_timespec(-100, 0), 0);
  EXPECT_EQ(ms_from_timespec(0, 0), 0);
  EXPECT_EQ(ms_from_timespec(1700000000, 1999000), 1700000000001);  // truncated, not rounded
  EXPECT_EQ(ms_from_timespec(5, 999999999), 5999);
  int64_t now = now_ms();
  EXPECT_GT(now, 1600000000000);  // after 2020
}

TEST(Hex, RoundTripAndRefusals) {
  std::vector<uint8_t> bytes{0x00, 0xab, 0xff, 0x10};
  EXPECT_EQ(to_hex(bytes), "00abff10");
  EXPECT_EQ(from_hex("00ABff10"), bytes);
  EXPECT_FALSE(from_hex("abc"));
  EXPECT_FALSE(from_hex("zz"));
  EXPECT_FALSE(from_hex_exact<2>("abcdef"));
  EXPECT_EQ(from_hex("")->size(), 0u);
}

}  // namespace
}  // namespace brenvik
