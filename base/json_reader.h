#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"
#include "base/result.h"

namespace brenvik {

// Deeper nesting than this is refused, so outside input cannot exhaust the stack.
inline constexpr int kJsonMaxDepth = 128;

// Where a token stands in the text: 1-based line and column (bytes). Line 0: not from text.
struct JsonPosition {
  uint32_t line = 0;
  uint32_t column = 0;
};

struct JsonMember;

// A JSON value as it was written: every object member in the order given (repeats included),
// numbers as their tokens, and positions for error messages. Records are read from this form so
// that a member given twice can be refused; plain values are turned into a JsonValue.
class JsonNode {
 public:
  enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // a string's contents or a number's token
  std::vector<JsonNode> items;
  std::vector<JsonMember> members;
  JsonPosition at;   // where the value starts
  JsonPosition end;  // just after the value

  // The value with objects folded to one member per name (the last one wins).
  JsonValue to_value() const;

  // A node for an already parsed value (no positions).
  static JsonNode from_value(const JsonValue& value);

  Result<std::string> as_string(std::string_view expected = "a string") const;
  Result<bool> as_bool() const;
  Result<uint64_t> as_u64(std::string_view expected = "u64") const;
  Result<uint32_t> as_u32() const;
  Result<int64_t> as_i64() const;

  // "invalid type: <what this is>, expected <expected> at line L column C".
  Error type_error(std::string_view expected) const;
  // "<message> at line L column C", the position of this node when it has one.
  Error error_here(std::string_view message) const;
  // "string \"x\"", "integer `5`", "map", ... for error texts.
  std::string describe() const;
};

struct JsonMember {
  std::string name;
  JsonPosition at;
  JsonNode value;
};

// Parses one JSON value; white space may surround it, anything else after it is an error.
// The text must be UTF-8; errors name the problem and its line and column.
Result<JsonNode> parse_json_node(std::string_view text);

// Parses one JSON value into a JsonValue (repeated members: the last wins).
Result<JsonValue> parse_json(std::string_view text);

// The members of a record, read from an object: names are matched exactly, unknown names are
// skipped, and a known name given twice is an error naming it.
class RecordFields {
 public:
  static Result<RecordFields> read(const JsonNode& object,
                                   std::initializer_list<std::string_view> fields,
                                   std::string_view expected);

  // The member's value, or nullptr when it is absent.
  const JsonNode* find(std::string_view name) const;
  // The member's value, or "missing field `name`" at the end of the object.
  Result<const JsonNode*> require(std::string_view name) const;
  // Like require, but null counts as absent: nullptr for both.
  Result<const JsonNode*> optional(std::string_view name) const;

 private:
  const JsonNode* m_object = nullptr;
  std::vector<std::pair<std::string_view, const JsonNode*>> m_found;
};

// Checks that an array node holds exactly `count` elements ("invalid length").
Result<void> expect_length(const JsonNode& array, size_t count, std::string_view expected);

std::string with_position(std::string_view message, JsonPosition at);

}  // namespace brenvik
