#include "base/utf8.h"

#include <gtest/gtest.h>

namespace brenvik {
namespace {

struct LossyCase {
  std::string input;
  std::string expected;
};

TEST(Utf8, LossyDecodingReplacesMaximalSubparts) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  const LossyCase cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\x80", r},         // lone continuation byte
      {"a\xC3", "a" + r},  // truncated at the end
      {"\xE2\x82", r},     // one subpart, one replacement
      {"\xE2\x82"
       "a",
       r + "a"},
      {"\xF0\x9F\x98", r},                  // truncated four-byte sequence
      {"\xC0\xAF", r + r},                  // overlong lead: two replacements
      {"\xED\xA0\x80", r + r + r},          // surrogate: lead then two continuations
      {"\xF4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
      {"\xFF"
       "b",
       r + "b"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_valid_utf8(c.input), c.expected) << c.input;
    EXPECT_TRUE(is_valid_utf8(to_valid_utf8(c.input)));
  }
  EXPECT_FALSE(is_valid_utf8("\xE2\x82"));
  EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x98\x80"));
}

TEST(Utf8, CountAndCutByScalarValues) {
  std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z
  EXPECT_EQ(count_scalars(text), 5u);
  EXPECT_EQ(cut_scalars(text, 0), "");
  EXPECT_EQ(cut_scalars(text, 2), "a\xC3\xA9");
  EXPECT_EQ(cut_scalars(text, 4), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(cut_scalars(text, 99), text);
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim_white_space("  \t\n key \r\n"), "key");
  EXPECT_EQ(trim_white_space("\xC2\xA0x\xE3\x80\x80"), "x");  // no-break space, ideographic space
  EXPECT_EQ(trim_white_space("\xE2\x80\xA8"
                             "a b"
                             "\xC2\x85"),
            "a b");  // line separator, NEL
  EXPECT_EQ(trim_white_space("\xE2\x80\x8B"
                             "x"),
            "\xE2\x80\x8B"
            "x");  // zero width space is not
  EXPECT_EQ(trim_white_space("   "), "");
  EXPECT_EQ(trim_white_space("x\xC3"), "x\xC3");  // ill-formed end left alone
}

}  // namespace
}  // namespace brenvik
