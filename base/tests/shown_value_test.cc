#include "base/shown_value.h"

#include <gtest/gtest.h>

#include <string>

namespace brenvik {
namespace {

TEST(ShownValue, CutsAfterTwoHundredCharactersNeverInsideOne) {
  const std::string e = "\xC3\xA9";  // é, two bytes
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string value;
    std::string shown;
  };
  const Case cases[] = {
      {"", ""},
      {"ask", "ask"},
      {std::string(200, 'a'), std::string(200, 'a')},
      {std::string(201, 'a'), std::string(200, 'a') + "…"},
      {std::string(1 << 20, 'a'), std::string(200, 'a') + "…"},
      // Counted in characters, not bytes.
      {[&] {
         std::string s;
         for (int i = 0; i < 200; ++i)
           s += e;
         return s;
       }(),
       [&] {
         std::string s;
         for (int i = 0; i < 200; ++i)
           s += e;
         return s;
       }()},
      {std::string(199, 'a') + e + e, std::string(199, 'a') + e + "…"},
      // Bytes that are no UTF-8 are replaced, and count as one character each.
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {std::string(199, 'a') + "\xFF\xFF", std::string(199, 'a') + r + "…"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(shown_value(c.value), c.shown) << c.value.size();
}

// A value is quoted on one line of the text it stands in: a character that would start a new
// line, move the cursor or drive a terminal is written as an escape, so a value cannot forge
// lines of its own in an error shown, stored or sent on.
TEST(ShownValue, EscapesControlCharacters) {
  struct Case {
    std::string value;
    std::string shown;
  };
  const Case cases[] = {
      {"a\nb", "a\\nb"},
      {"a\r\nb", "a\\r\\nb"},
      {"a\tb", "a\\tb"},
      {std::string("a\0b", 3), "a\\u0000b"},
      {"\x07", "\\u0007"},
      {"\x1b[31mred\x1b[0m", "\\u001b[31mred\\u001b[0m"},
      {"\x7f", "\\u007f"},
      {"\xC2\x85", "\\u0085"},  // next line (C1)
      {"\xC2\x9B"
       "2J",
       "\\u009b2J"},  // control sequence introducer (C1)
      {"a\xE2\x80\xA8"
       "b",
       "a\\u2028b"},  // line separator
      {"a\xE2\x80\xA9"
       "b",
       "a\\u2029b"},  // paragraph separator
      // What is no control character stays as it is: a backslash, a space, é, a no-break space.
      {"C:\\work", "C:\\work"},
      {"a b\xC3\xA9\xC2\xA0", "a b\xC3\xA9\xC2\xA0"},
      // The cut counts the value's own characters, before their escapes.
      {std::string(199, 'a') + "\n\n", std::string(199, 'a') + "\\n…"},
      {std::string(200, '\n'),
       [] {
         std::string s;
         for (int i = 0; i < 200; ++i)
           s += "\\n";
         return s;
       }()},
  };
  for (const Case& c : cases)
    EXPECT_EQ(shown_value(c.value), c.shown) << c.shown;
}

}  // namespace
}  // namespace brenvik
