#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace brenvik {
namespace {

// RFC 4648, section 10.
struct Vector {
  std::string_view bytes;
  std::string_view text;
};
constexpr Vector kRfcVectors[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
};

TEST(Base64, EncodesAndDecodesTheRfcVectors) {
  for (const Vector& v : kRfcVectors) {
    SCOPED_TRACE(std::string(v.text));
    EXPECT_EQ(to_base64(v.bytes), v.text);
    EXPECT_EQ(from_base64(v.text), std::string(v.bytes));
  }
}

TEST(Base64, EveryByteAndEveryLengthComesBackUnchanged) {
  std::string all;
  for (int b = 0; b < 256; ++b)
    all += static_cast<char>(b);
  EXPECT_EQ(to_base64(all.substr(250)), "+vv8/f7/");
  for (size_t length = 0; length <= all.size(); ++length) {
    std::string bytes = all.substr(all.size() - length);
    std::string text = to_base64(bytes);
    EXPECT_EQ(text.size(), (length + 2) / 3 * 4);
    EXPECT_EQ(from_base64(text), bytes) << length;
  }
}

TEST(Base64, RefusesEveryTextOutsideTheStrictForm) {
  const char* refused[] = {
      "Zg",           // no padding
      "Zg=",          // short padding
      "Zm9vYg",       // no padding after whole groups
      "Zg===",        // too much padding
      "====",         // padding alone
      "Z===",         // three padding characters
      "Zg==Zg==",     // padding inside the text
      "Zm=v",         // padding before a data character
      "Zm9v\n",       // a line break
      "Zm9 v",        // a space inside
      " Zm9v",        // a leading space
      "Zm9v ",        // a trailing space
      "Zm-_",         // the URL-safe alphabet
      "Zh==",         // dropped bits not zero
      "Zm9=",         // dropped bits not zero
      "Zm9vYmF\x80",  // a byte outside ASCII
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    EXPECT_EQ(from_base64(text), std::nullopt);
  }
  EXPECT_EQ(from_base64(std::string_view("Zm9\0", 4)), std::nullopt);
}

}  // namespace
}  // namespace brenvik
