/*
 * Tests the JSON reader in three forms: parse_json gives a plain value, JsonTape reads into a
 * reusable tape seen through JsonView, and parse_json_node gives positioned nodes for record
 * reading. Errors name the problem with a 1-based line and column, and the tape must agree with
 * parse_json on both refusals and values. Integers keep a signed, unsigned or float kind by range,
 * and nesting is capped at kJsonMaxDepth.
 */
#include "base/json_reader.h"

#include <gtest/gtest.h>

namespace brenvik {
namespace {

TEST(JsonReader, MalformedInputNamesTheProblemAndPlace) {
  struct Case {
    std::string input;
    std::string message;
  };
  // At end of input the column is one past the last byte: "[1,2" is four bytes, so it reports
  // column 5.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {"   ", "EOF while parsing a value at line 1 column 4"},
      {"[1,2", "EOF while parsing a list at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 7"},
      {"\"abc", "EOF while parsing a string at line 1 column 5"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"{\n  \"a\": tru\n}", "expected value at line 2 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{a:1}", "key must be a string at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "invalid number at line 1 column 2"},
      {"1.", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 6"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 8"},
      {"\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xC3\"", "invalid UTF-8 in string at line 1 column 2"},
      {"NaN", "expected value at line 1 column 1"},
  };
  JsonTape tape;
  for (const auto& c : cases) {
    auto r = parse_json(c.input);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error().message(), c.message) << c.input;
    // The tape reads with the same checks, and keeps nothing of a document it refused.
    ASSERT_TRUE(tape.read(R"({"kept":1})"));
    auto taped = tape.read(c.input);
    ASSERT_FALSE(taped) << c.input;
    EXPECT_EQ(taped.error().message(), c.message) << c.input;
    EXPECT_FALSE(tape.root()) << c.input;
  }
}

TEST(JsonReader, NestingLimit) {
  // Exactly kJsonMaxDepth nested arrays pass, and one more level is refused.
  std::string ok = std::string(kJsonMaxDepth, '[') + std::string(kJsonMaxDepth, ']');
  EXPECT_TRUE(parse_json(ok));
  std::string deep = std::string(kJsonMaxDepth + 1, '[') + std::string(kJsonMaxDepth + 1, ']');
  auto r = parse_json(deep);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("recursion limit exceeded"), std::string::npos);
  std::string very_deep(1000000, '{');  // never recurses a million frames
  EXPECT_FALSE(parse_json(very_deep));
}

TEST(JsonReader, NumbersKeepTheirKind) {
  // Integers that fit u64 are unsigned and negatives that fit i64 are signed, while one past
  // either range becomes a double. 1.50 and 1e2 write back as 1.5 and 100.0, and -0 as the integer
  // 0.
  auto v = parse_json(
      "[0,18446744073709551615,-9223372036854775808,18446744073709551616,-9223372036854775809,"
      "1.50,1e2,-0]");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_TRUE((*v)[0].is_number_unsigned());
  EXPECT_EQ((*v)[1].get<uint64_t>(), 18446744073709551615ull);
  EXPECT_EQ((*v)[2].get<int64_t>(), INT64_MIN);
  EXPECT_TRUE((*v)[3].is_number_float());
  EXPECT_TRUE((*v)[4].is_number_float());
  EXPECT_EQ(to_json_text(*v),
            "[0,18446744073709551615,-9223372036854775808,1.8446744073709552e19,"
            "-9.223372036854776e18,1.5,100.0,0]");
}

TEST(JsonReader, StringsAndEscapes) {
  // The raw pieces join so the third item holds the UTF-8 bytes of é, and the escaped surrogate
  // pair must decode to one four-byte character.
  auto v = parse_json(R"(["\u00e9\/\"\\\b\f\n\r\t", "\ud83d\ude00", "caf)"
                      "\xC3\xA9"
                      R"("])");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ((*v)[0], "\xC3\xA9/\"\\\b\f\n\r\t");
  EXPECT_EQ((*v)[1], "\xF0\x9F\x98\x80");
  EXPECT_EQ((*v)[2], "caf\xC3\xA9");
}

TEST(JsonReader, PlainValuesKeepTheLastRepeatedMember) {
  auto v = parse_json(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(v);
  // Members are written sorted by name, and the second "b" replaces the first.
  EXPECT_EQ(to_json_text(*v), R"({"a":2,"b":3})");
}

TEST(JsonTape, ReadsTheValuesTheValueReaderReads) {
  const char* texts[] = {
      R"({"b":1,"a":[true,false,null,"x\u00e9",{"c":{}}],"b":[1.5,-2,18446744073709551616]})",
      R"( [ ] )",
      R"("caf\u00e9")",
      R"(-0)",
  };
  JsonTape tape;  // one tape for all, as a stream reads them
  for (const char* text : texts) {
    ASSERT_TRUE(tape.read(text)) << text;
    auto value = parse_json(text);
    ASSERT_TRUE(value) << text;
    // One tape is reused across texts and compared through to_json_text, so each read must fully
    // replace the last, last-wins "b" included.
    EXPECT_EQ(to_json_text(tape.root().to_value()), to_json_text(*value)) << text;
  }
}

TEST(JsonTape, ViewsReadServiceJsonLoosely) {
  JsonTape tape;
  ASSERT_TRUE(tape.read(
      R"({"n":7,"n":8,"neg":-1,"zero":-0,"float":1.0,"huge":18446744073709551616,"s":"a\"b",)"
      R"("list":[{"k":1},2],"empty":[],"obj":{"s":5},"":"unnamed"})"));
  JsonView root = tape.root();
  // count_member takes only non-negative integers: -0, 1.0, a value beyond u64 and a string all
  // give nothing.
  EXPECT_EQ(root.count_member("n"), 8u);  // the last of a repeated name
  for (const char* name : {"neg", "zero", "float", "huge", "s", "missing"})
    EXPECT_FALSE(root.count_member(name)) << name;
  EXPECT_EQ(root.string_member("s"), "a\"b");
  EXPECT_EQ(root.string_member(""), "unnamed");
  EXPECT_FALSE(root.string_member("n"));
  EXPECT_FALSE(root.member("obj").string_member("s"));  // a member of the wrong kind is absent
  EXPECT_FALSE(root.member("s").member("x"));           // members of a non-object are absent
  EXPECT_FALSE(root.member("missing").member("x"));
  EXPECT_EQ(root.member("list").first().count_member("k"), 1u);
  EXPECT_FALSE(root.member("empty").first());
  size_t items = 0;
  for (JsonView item : root.member("list").children()) {
    (void)item;
    ++items;
  }
  EXPECT_EQ(items, 2u);
  EXPECT_TRUE(root.member("missing").to_value().is_null());
}

TEST(JsonReader, RecordFieldsRefuseRepeatsAndNameMissingMembers) {
  auto node = parse_json_node("{\"mode\":\"a\",\n\"x\":1,\"x\":2,\"mode\":\"b\"}");
  ASSERT_TRUE(node);
  auto dup = RecordFields::read(*node, {"mode"}, "struct Config");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "duplicate field `mode` at line 2 column 13");

  // Repeats are checked only for the named fields, so "x" and "mode" pass when neither is asked
  // for.
  auto ok = RecordFields::read(*node, {"y", "z"}, "struct Config");  // unknown repeats are skipped
  ASSERT_TRUE(ok);
  auto missing = ok->require("z");
  ASSERT_FALSE(missing);
  // A missing field points at the object's closing brace: 12 bytes plus `"mode":"b"` (10 bytes)
  // puts `}` at column 23.
  EXPECT_EQ(missing.error().message(), "missing field `z` at line 2 column 23");

  auto not_object = parse_json_node("[1]");
  auto r = RecordFields::read(*not_object, {"a"}, "struct Config");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "invalid type: sequence, expected struct Config at line 1 column 1");
}

TEST(JsonReader, TypedAccessorsRefuseWrongTypesAndRanges) {
  // Columns point at the value's first byte: "false" starts at column 2, 1.5 at column 11 and -1
  // at column 16.
  auto node = parse_json_node(R"(["false", 1.5, -1, 4294967296, 9223372036854775808, true])");
  ASSERT_TRUE(node);
  const auto& f = node->items;
  EXPECT_EQ(f[0].as_bool().error().message(),
            "invalid type: string \"false\", expected a boolean at line 1 column 2");
  EXPECT_EQ(f[1].as_u64().error().message(),
            "invalid type: floating point `1.5`, expected u64 at line 1 column 11");
  EXPECT_EQ(f[2].as_u64().error().message(),
            "invalid value: integer `-1`, expected u64 at line 1 column 16");
  // 4294967296 is one past u32 and 9223372036854775808 is one past i64, so the narrower accessors
  // refuse them.
  EXPECT_FALSE(f[3].as_u32());
  EXPECT_EQ(*f[3].as_u64(), 4294967296u);
  EXPECT_FALSE(f[4].as_i64());
  EXPECT_EQ(*f[5].as_bool(), true);
  EXPECT_FALSE(f[5].as_string());
}

}  // namespace
}  // namespace brenvik
