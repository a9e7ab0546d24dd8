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

}  // namespace
}  // namespace brenvik
