/*
 * Pins the byte form in which serialize_parts and serialize_messages write message parts and
 * messages, and how parse_parts reads that form back. Output is compact, with "type" first and
 * each variant's fields in a fixed order, while JSON held inside a part has its object keys
 * sorted. Reading drops members that do not belong to the variant, fails the whole list on any bad
 * element, and reports where it stopped.
 */
#include "core/message.h"

#include <gtest/gtest.h>

namespace brenvik {
namespace {

TEST(Parts, WrittenInTheirFixedByteForm) {
  // An empty list is written as [] with no spaces.
  EXPECT_EQ(serialize_parts({}), "[]");
  std::vector<Part> parts{
      TextPart{"line\nbreak\ttab\x1f \"quoted\" caf\xC3\xA9 a/b"},
      ToolUsePart{"toolu_1", "read_file", JsonValue::parse(R"({"b":1,"a":2})")},
      ToolUsePart{"call_2", "x", nullptr},
      ToolResultPart{"toolu_1", "ok", false},
      ToolResultPart{"toolu_2", "failed", true},
      OpaquePart{"anthropic", JsonValue::parse(R"({"type":"thinking","signature":"s","n":1.50})")},
  };
  EXPECT_EQ(
      serialize_parts(parts),
      "[{\"type\":\"text\",\"text\":\"line\\nbreak\\ttab\\u001f \\\"quoted\\\" caf\xC3\xA9 a/b\"},"
      R"({"type":"tool_use","id":"toolu_1","name":"read_file","input":{"a":2,"b":1}},)"
      R"({"type":"tool_use","id":"call_2","name":"x","input":null},)"
      R"({"type":"tool_result","id":"toolu_1","content":"ok","is_error":false},)"
      R"({"type":"tool_result","id":"toolu_2","content":"failed","is_error":true},)"
      R"({"type":"opaque","provider":"anthropic","block":{"n":1.5,"signature":"s","type":"thinking"}}])");
}

TEST(Parts, ReadBackGivesTheSameBytes) {
  // The members are given out of order and with an extra member. The numbers include the largest
  // unsigned 64-bit integer and the value one past it.
  std::string text =
      R"([{"text":"hi","type":"text"},{"type":"tool_use","input":{"z":[1,-2,18446744073709551615,)"
      R"(18446744073709551616,0.5],"a":{}},"name":"n","id":"i"},)"
      R"({"type":"opaque","provider":"openai","block":null,"extra":[1,2]}])";
  auto parts = parse_parts(text);
  ASSERT_TRUE(parts) << parts.error().message();
  ASSERT_EQ(parts->size(), 3u);
  EXPECT_EQ(std::get<TextPart>((*parts)[0]).text, "hi");
  std::string written = serialize_parts(*parts);
  // The integer that fits stays an integer, while the one past it becomes a double written in
  // exponent form; the extra member is gone.
  EXPECT_EQ(
      written,
      R"([{"type":"text","text":"hi"},{"type":"tool_use","id":"i","name":"n","input":{"a":{},)"
      R"("z":[1,-2,18446744073709551615,1.8446744073709552e19,0.5]}},)"
      R"({"type":"opaque","provider":"openai","block":null}])");
  // A second read and write gives the same bytes and equal parts, so the written form is stable.
  auto again = parse_parts(written);
  ASSERT_TRUE(again);
  EXPECT_EQ(serialize_parts(*again), written);
  EXPECT_EQ(*again, *parts);
}

TEST(Parts, MalformedListsFailWhole) {
  struct Case {
    std::string input;
    std::string message;
  };
  // The tag is matched case-sensitively and is_error has no default. Any element that is not an
  // object, or a top-level value that is not an array, fails the whole list.
  const Case cases[] = {
      {R"([{"type":"tool_result","id":"x","content":"y"}])",
       "missing field `is_error` at line 1 column 46"},
      {R"([{"type":"tool_result","id":"x","content":"y","is_error":"false"}])",
       "invalid type: string \"false\", expected a boolean at line 1 column 58"},
      {R"([{"type":"image"}])",
       "unknown variant \"image\", expected one of `text`, `tool_use`, `tool_result`, `opaque` at "
       "line 1 column 10"},
      {R"([{"type":"Text","text":"a"}])",
       "unknown variant \"Text\", expected one of `text`, `tool_use`, `tool_result`, `opaque` at "
       "line 1 column 10"},
      {R"([{"type":1,"text":"a"}])",
       "invalid type: integer `1`, expected a string naming the part type at line 1 column 10"},
      {R"([{"text":"a"}])", "missing field `type` at line 1 column 13"},
      {R"([{"type":"text","text":"a","text":"b"}])", "duplicate field `text` at line 1 column 28"},
      {R"([{"type":"tool_use","id":"a","name":"b"}])", "missing field `input` at line 1 column 40"},
      {R"([{"type":"text","text":"a"},7])",
       "invalid type: integer `7`, expected internally tagged enum Part at line 1 column 29"},
      {R"({"type":"text","text":"a"})",
       "invalid type: map, expected a sequence of parts at line 1 column 1"},
      {R"([{"type":"text","text":"a"}] [])", "trailing characters at line 1 column 30"},
      {"[{\"type\":\"text\",\"text\":\"a\"}", "EOF while parsing a list at line 1 column 28"},
  };
  for (const auto& c : cases) {
    auto r = parse_parts(c.input);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error().message(), c.message) << c.input;
  }
  // A member that is not a field of the part's own variant is skipped, even when repeated.
  const std::pair<std::string, std::string> skipped[] = {
      {R"([{"type":"text","text":"a","extra":1,"extra":2}])", R"([{"type":"text","text":"a"}])"},
      {R"([{"id":1,"type":"text","id":2,"text":"a","is_error":"x","is_error":3}])",
       R"([{"type":"text","text":"a"}])"},
      {R"([{"type":"opaque","provider":"p","block":{},"text":1,"text":2,"input":0,"input":0}])",
       R"([{"type":"opaque","provider":"p","block":{}}])"},
      {R"([{"type":"tool_result","id":"i","content":"c","is_error":true,"name":1,"name":2}])",
       R"([{"type":"tool_result","id":"i","content":"c","is_error":true}])"},
  };
  for (const auto& [input, written] : skipped) {
    auto parts = parse_parts(input);
    ASSERT_TRUE(parts) << input << ": " << parts.error().message();
    EXPECT_EQ(serialize_parts(*parts), written) << input;
  }
  // Unlike the foreign members above, a repeated "type" tag is an error.
  auto repeated_tag = parse_parts(R"([{"type":"text","text":"a","type":"text"}])");
  ASSERT_FALSE(repeated_tag);
  EXPECT_EQ(repeated_tag.error().message(), "duplicate field `type` at line 1 column 28");
}

TEST(Messages, WrittenAsRoleAndParts) {
  // Each message is written as its lower-case role followed by its parts, and an empty parts list
  // is written as [].
  EXPECT_EQ(serialize_messages({}), "[]");
  std::vector<Message> messages{
      {Role::Assistant, {}},
      {Role::User, {TextPart{"go"}, ToolResultPart{"t", "done", false}}},
  };
  EXPECT_EQ(
      serialize_messages(messages),
      R"([{"role":"assistant","parts":[]},{"role":"user","parts":[{"type":"text","text":"go"},)"
      R"({"type":"tool_result","id":"t","content":"done","is_error":false}]}])");
}

}  // namespace
}  // namespace brenvik
