/*
 * Checks each reader of app/params.h against one member "p": every reader takes only its own JSON
 * kind and range, and otherwise gives its empty result (nullopt, false, 0 or the default port).
 * Params that are no object read as having no members, and integer_param keeps the whole signed
 * and unsigned 64-bit range, converting only values that fit.
 */
#include "app/params.h"

#include <gtest/gtest.h>

#include <limits>

namespace brenvik::app {
namespace {

// For example, with("1") parses {"p": 1}.
JsonValue with(const char* member_json) {
  return JsonValue::parse(std::string("{\"p\": ") + member_json + "}");
}

TEST(AppParams, EachKindReadsItsOwnValuesAndNothingElse) {
  struct Case {
    const char* value;  // the member "p"; nullptr: params without it
    std::optional<std::string> text;
    bool flag;
    uint64_t seq;
    std::optional<uint32_t> count;
    uint16_t port;
  };
  // As the table expects, count keeps the low 32 bits and port the low 16 bits: 4294967297 is 2^32
  // + 1 and gives count 1 and port 1, and 65537 gives port 1. Text is any JSON string unchanged,
  // spaces kept. 2.0, -1 and 2^64 (18446744073709551616) give every reader its empty result.
  const Case cases[] = {
      {nullptr, std::nullopt, false, 0, std::nullopt, 7311},
      {"\"\"", "", false, 0, std::nullopt, 7311},
      {"\" x \"", " x ", false, 0, std::nullopt, 7311},
      {"\"3\"", "3", false, 0, std::nullopt, 7311},
      {"true", std::nullopt, true, 0, std::nullopt, 7311},
      {"1", std::nullopt, false, 1, 1, 1},
      {"-1", std::nullopt, false, 0, std::nullopt, 7311},
      {"2.5", std::nullopt, false, 0, std::nullopt, 7311},
      {"2.0", std::nullopt, false, 0, std::nullopt, 7311},
      {"null", std::nullopt, false, 0, std::nullopt, 7311},
      {"[1]", std::nullopt, false, 0, std::nullopt, 7311},
      {"65537", std::nullopt, false, 65537, 65537, 1},
      {"4294967297", std::nullopt, false, 4294967297, 1, 1},
      {"18446744073709551615", std::nullopt, false, 18446744073709551615u, 4294967295u, 65535},
      {"18446744073709551616", std::nullopt, false, 0, std::nullopt, 7311},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(absent)");
    JsonValue params = c.value ? with(c.value) : JsonValue::object();
    EXPECT_EQ(optional_text(params, "p"), c.text);
    auto required = get_required_field(params, "p");
    // A present empty string still counts as given.
    if (c.text)
      EXPECT_EQ(required, *c.text);
    else
      EXPECT_EQ(required.error().message(), "missing `p`");
    EXPECT_EQ(optional_flag(params, "p"), c.flag);
    EXPECT_EQ(sequence_number(params, "p"), c.seq);
    EXPECT_EQ(count_param(params, "p"), c.count);
    EXPECT_EQ(port_param(params, "p", 7311), c.port);
  }
}

TEST(AppParams, ParamsThatAreNoObjectHaveNoMembers) {
  // A null, an array, a number and a string stand for params that are no object.
  for (const JsonValue& params :
       {JsonValue(), JsonValue::array({"p"}), JsonValue(5), JsonValue("p")}) {
    EXPECT_EQ(get_required_field(params, "p").error().message(), "missing `p`");
    EXPECT_EQ(required_bool(params, "p", "missing `approve`").error().message(),
              "missing `approve`");
    EXPECT_FALSE(integer_param(params, "p"));
  }
}

TEST(AppParams, BooleansAndSettingsAndLists) {
  EXPECT_EQ(required_bool(with("false"), "p", "m"), false);
  // required_bool takes only a JSON boolean; the string "true" gives the caller's message.
  EXPECT_EQ(required_bool(with("\"true\""), "p", "m").error().message(), "m");
  EXPECT_EQ(optional_bool(with("1"), "p"), std::nullopt);
  EXPECT_EQ(optional_bool(with("true"), "p"), true);
  // optional_setting_text trims surrounding whitespace, the escaped newline included; all-space
  // text gives the empty string, not nullopt.
  EXPECT_EQ(optional_setting_text(with("\"  v \\n\""), "p"), "v");
  EXPECT_EQ(optional_setting_text(with("\"   \""), "p"), "");
  EXPECT_EQ(optional_setting_text(with("3"), "p"), std::nullopt);
  EXPECT_EQ(text_list(with("[\"a\", \"b\"]"), "p"), (std::vector<std::string>{"a", "b"}));
  // text_list is all or nothing: one non-string element refuses the whole list.
  EXPECT_EQ(text_list(with("[\"a\", 1]"), "p"), std::nullopt);
  EXPECT_EQ(text_list(with("\"a\""), "p"), std::nullopt);
}

TEST(AppParams, IntegersKeepTheirWholeRangeAndConvertOnlyWhenTheyFit) {
  struct Case {
    const char* value;
    std::optional<int64_t> i64;
    std::optional<uint64_t> u64;
    std::optional<int64_t> ms;
  };
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // minutes_to_ms multiplies by 60000 and refuses products past int64: 153722867280912 × 60000 =
  // 9223372036854720000 fits, but one more minute reaches 9223372036854780000 and does not; -5
  // gives -300000.
  const Case cases[] = {
      {"0", 0, 0, 0},
      {"-5", -5, std::nullopt, -300'000},
      {"-9223372036854775808", kMin, std::nullopt, std::nullopt},
      {"9223372036854775807", kMax, uint64_t(kMax), std::nullopt},
      {"9223372036854775808", std::nullopt, uint64_t(kMax) + 1, std::nullopt},
      {"18446744073709551615", std::nullopt, std::numeric_limits<uint64_t>::max(), std::nullopt},
      {"153722867280912", 153722867280912, 153722867280912u, 153722867280912 * 60'000},
      {"153722867280913", 153722867280913, 153722867280913u, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto value = integer_param(with(c.value), "p");
    ASSERT_TRUE(value);
    EXPECT_EQ(value->as_i64(), c.i64);
    EXPECT_EQ(value->as_u64(), c.u64);
    EXPECT_EQ(minutes_to_ms(*value), c.ms);
  }
  EXPECT_FALSE(integer_param(with("1.5"), "p"));
  EXPECT_FALSE(integer_param(with("\"1\""), "p"));
}

}  // namespace
}  // namespace brenvik::app
