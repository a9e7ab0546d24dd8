/*
 * Tests Result and Error. TRY passes an error up as it is, TRY_CONTEXT puts its words and ": " in
 * front of the message, and the error kind survives every added context.
 */
#include "base/result.h"

#include <gtest/gtest.h>

namespace brenvik {
namespace {

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9')
    return fail("`" + std::string(1, c) + "` is not a digit", ErrorKind::InvalidInput);
  return c - '0';
}

Result<int> read_pair(const std::string& text) {
  // A failure here returns at once with the context added, so the second digit is never read.
  int first = TRY_CONTEXT(parse_digit(text.at(0)), "cannot read the first digit");
  int second = TRY(parse_digit(text.at(1)));
  return first * 10 + second;
}

Result<int> read_setting(const std::string& text) {
  return TRY_CONTEXT(read_pair(text), "cannot read the setting");
}

TEST(Result, KindSurvivesAddedContext) {
  EXPECT_EQ(read_setting("42").value(), 42);

  auto first = read_setting("x2");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), Error("cannot read the setting: cannot read the first digit: `x` is "
                                 "not a digit",
                                 ErrorKind::InvalidInput));

  // The second digit fails through TRY alone, so only the outer context is added.
  auto second = read_setting("4y");
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(ErrorKind::InvalidInput));
  EXPECT_EQ(second.error().message(), "cannot read the setting: `y` is not a digit");

  // Plain failures are of no particular kind; the same words of another kind are another error.
  EXPECT_EQ(Error("gone").kind(), ErrorKind::Other);
  EXPECT_NE(Error("gone"), Error("gone", ErrorKind::NotFound));
  EXPECT_EQ(Error("gone", ErrorKind::Cancelled).context("a").context("b"),
            Error("b: a: gone", ErrorKind::Cancelled));
}

}  // namespace
}  // namespace brenvik
