/*
 * Tests JSON output: string escaping, shortest round-trip doubles, and compact JsonValue text
 * whose members are sorted by the bytes of their written names. It also tests the streaming
 * JsonWriter, which keeps keys in call order, compact or indented. Invalid UTF-8 is written as
 * U+FFFD rather than failing, and written text must parse back to a value that writes the same
 * text.
 */
#include "base/json_writer.h"

#include "base/json_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace brenvik {
namespace {

TEST(JsonWriter, EscapesOnlyQuoteBackslashAndControlCharacters) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // Only the quote, the backslash and bytes below 0x20 are escaped; slash, DEL, non-ASCII text and
  // U+2028 go out raw. Each invalid byte becomes one replacement character.
  const Case cases[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"/ \x7f caf\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80",
       "\"/ \x7f caf\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80\""},
      {"bad \xC3 \xFF", "\"bad \xEF\xBF\xBD \xEF\xBF\xBD\""},  // never fails on bad bytes
  };
  for (const auto& c : cases) {
    std::string out;
    write_json_string(out, c.input);
    EXPECT_EQ(out, c.expected);
  }
}

TEST(JsonWriter, DoublesInShortestRoundTripForm) {
  struct Case {
    double value;
    const char* expected;
  };
  // Every row shows a fraction or an exponent. 1e15 is written in full as 1000000000000000.0, but
  // 1e16 switches to an exponent; small values switch at 1e-6, while 1e-5 is written in full.
  // Non-finite values become null.
  const Case cases[] = {
      {0.1, "0.1"},
      {1.0, "1.0"},
      {2.0, "2.0"},
      {1.5, "1.5"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1e21, "1e21"},
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {123456789.125, "123456789.125"},
      {1.5e-7, "1.5e-7"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {0.000123, "0.000123"},
      {-2.5e300, "-2.5e300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    write_json_double(out, c.value);
    EXPECT_EQ(out, c.expected) << c.expected;
    if (std::isfinite(c.value)) {
      // Only finite values are parsed back, since null cannot give back NaN or infinity.
      EXPECT_EQ(std::strtod(out.c_str(), nullptr), c.value) << out;
    }
  }
}

TEST(JsonWriter, ValuesAreCompactWithMembersInByteOrder) {
  JsonValue v = JsonValue::object();
  v["mode"] = "ask";
  v["alg"] = "x";
  // Braced pairs build an object. "Z" sorts before "a", and é's bytes sort after "z", because
  // names compare byte by byte.
  v["b"] = JsonValue{{"z", 1}, {"Z", 2}, {"\xC3\xA9", 3}, {"a", nullptr}};
  v["list"] = JsonValue::array({true, false, -3, 18446744073709551615ull, 1.0});
  EXPECT_EQ(
      to_json_text(v),
      R"({"alg":"x","b":{"Z":2,"a":null,"z":1,"é":3},"list":[true,false,-3,18446744073709551615,1.0],"mode":"ask"})");
  EXPECT_EQ(to_json_text(JsonValue::array()), "[]");
  EXPECT_EQ(to_json_text(JsonValue::object()), "{}");
}

TEST(JsonWriter, NamesWithBadBytesAreSortedAsWrittenAndNeverWrittenTwice) {
  // A bad byte is written as U+FFFD (EF BF BD), which sorts below U+FFFE (EF BF BE) although
  // the raw byte FF sorts above it.
  const std::string fffd = "\xEF\xBF\xBD";
  const std::string fffe = "\xEF\xBF\xBE";
  struct Case {
    JsonValue value;
    std::string expected;
  };
  // In the second row, "a\xFF" sorts between "a" and "b", and "\xFF" comes last, by their written
  // bytes.
  const Case cases[] = {
      {JsonValue{{"\xFF", 1}, {fffe, 2}}, "{\"" + fffd + "\":1,\"" + fffe + "\":2}"},
      {JsonValue{{"\xFF", 1}, {"b", 2}, {"a\xFF", 3}, {"a", 4}},
       "{\"a\":4,\"a" + fffd + "\":3,\"b\":2,\"" + fffd + "\":1}"},
      // Names that are written alike: a name written as it stands wins, else the lowest bytes.
      {JsonValue{{"\xFF", 1}, {"\xFE", 2}}, "{\"" + fffd + "\":2}"},
      {JsonValue{{"\xFF", 1}, {fffd, 2}, {"\xC3", 3}}, "{\"" + fffd + "\":2}"},
      {JsonValue{{"x", JsonValue{{"\xFE", 1}, {"\xFF", 2}}}}, "{\"x\":{\"" + fffd + "\":1}}"},
  };
  for (const Case& c : cases) {
    std::string text = to_json_text(c.value);
    EXPECT_EQ(text, c.expected);
    // What is written reads back to a value that writes the same text.
    auto again = parse_json(text);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(to_json_text(*again), text);
  }
}

TEST(JsonWriter, RecordsKeepDeclarationOrderCompactOrIndented) {
  std::string compact;
  JsonWriter c(compact);
  // The keys stay in call order, so z comes before a, unlike a JsonValue; optional_string(nullptr)
  // writes null.
  c.begin_object().key("z").unsigned_integer(1).key("a").begin_array().end_array();
  c.key("m").optional_string(nullptr).end_object();
  EXPECT_EQ(compact, R"({"z":1,"a":[],"m":null})");

  std::string pretty;
  // The 2 gives two spaces per level, and an empty array still prints as [] on one line.
  JsonWriter p(pretty, 2);
  p.begin_object().key("provider").null().key("servers").begin_object().key("x");
  p.begin_object().key("args").begin_array().string("-y").string("pkg").end_array().end_object();
  p.end_object().key("empty").begin_array().end_array().end_object();
  EXPECT_EQ(pretty,
            "{\n  \"provider\": null,\n  \"servers\": {\n    \"x\": {\n      \"args\": [\n"
            "        \"-y\",\n        \"pkg\"\n      ]\n    }\n  },\n  \"empty\": []\n}");
}

}  // namespace
}  // namespace brenvik
