/*
 * Checks the member accessors over a parsed JSON value against one table. Each row gives the text,
 * whether member "m" exists at all, and what the string and count accessors should yield. A member
 * of the wrong kind, or any member of a non-object, reads as absent rather than as a failure.
 */
#include "base/json_members.h"

#include <gtest/gtest.h>

#include "base/json_reader.h"

namespace brenvik {
namespace {

TEST(JsonMembers, AMemberOfTheWrongKindOrOfANonObjectIsAbsent) {
  struct Case {
    const char* json;
    bool present;
    std::optional<std::string> text;
    std::optional<uint64_t> count;
  };
  // A negative or fractional number gives no count, while 18446744073709551615 does. Null and an
  // array are present, but they give neither text nor count.
  const Case cases[] = {
      {R"({"m":"x"})", true, "x", std::nullopt},
      {R"({"m":""})", true, "", std::nullopt},
      {R"({"m":7})", true, std::nullopt, 7},
      {R"({"m":0})", true, std::nullopt, 0},
      {R"({"m":-1})", true, std::nullopt, std::nullopt},
      {R"({"m":1.5})", true, std::nullopt, std::nullopt},
      {R"({"m":18446744073709551615})", true, std::nullopt, UINT64_MAX},
      {R"({"m":null})", true, std::nullopt, std::nullopt},
      {R"({"m":["x"]})", true, std::nullopt, std::nullopt},
      {R"({"n":"x"})", false, std::nullopt, std::nullopt},
      {R"(["m","x"])", false, std::nullopt, std::nullopt},
      {R"("m")", false, std::nullopt, std::nullopt},
      {"null", false, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // Every row is valid JSON, so value() is taken without a check.
    const JsonValue value = parse_json(c.json).value();
    EXPECT_EQ(member(value, "m") != nullptr, c.present) << c.json;
    const std::string* text = string_member(value, "m");
    EXPECT_EQ(text ? std::optional<std::string>(*text) : std::nullopt, c.text) << c.json;
    EXPECT_EQ(optional_string_member(value, "m"), c.text) << c.json;
    EXPECT_EQ(string_or_empty(value, "m"), c.text.value_or("")) << c.json;
    EXPECT_EQ(count_member(value, "m"), c.count) << c.json;
    // The required text parameter of the local and the phone's methods alike.
    auto required = get_required_field(value, "m");
    EXPECT_EQ(required ? std::optional<std::string>(*required) : std::nullopt, c.text) << c.json;
    // A missing member and a non-string member give the same error, with the name in backticks and
    // kind InvalidInput.
    if (!required) {
      EXPECT_EQ(required.error().message(), "missing `m`") << c.json;
      EXPECT_TRUE(required.error().is(ErrorKind::InvalidInput)) << c.json;
    }
  }
}

}  // namespace
}  // namespace brenvik
