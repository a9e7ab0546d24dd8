#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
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

class JsonView;

// One parsed value as a flat list of entries in document order, with every name and text in one
// buffer. Reading into the same tape again reuses its memory, so a stream of small documents is
// read without allocating once the tape has grown to the largest of them. Checks and errors are
// those of parse_json.
class JsonTape {
 public:
  // Reads one JSON value, replacing what the tape held; after an error the tape is empty. Texts
  // of 4 GiB or more are refused.
  Result<void> read(std::string_view text);

  // The value read last; absent when the tape is empty. Views are valid until the next read.
  JsonView root() const;

 private:
  friend class JsonTapeWriter;
  friend class JsonView;

  struct Entry {
    JsonNode::Kind kind = JsonNode::Kind::Null;
    bool boolean = false;
    uint32_t end = 0;      // the entry after this value and everything inside it
    uint32_t name_at = 0;  // the member name, when the value is an object member
    uint32_t name_size = 0;
    uint32_t text_at = 0;  // a string's contents or a number's token
    uint32_t text_size = 0;
  };

  std::vector<Entry> m_entries;
  std::string m_strings;
};

// A value inside a JsonTape, or absent. Read as loosely shaped service JSON: a member of
// something that is not an object, or a member of the wrong kind, is absent.
class JsonView {
 public:
  JsonView() = default;

  explicit operator bool() const { return m_tape != nullptr; }
  // Null for an absent view.
  JsonNode::Kind kind() const { return m_tape ? entry().kind : JsonNode::Kind::Null; }
  bool is_object() const { return kind() == JsonNode::Kind::Object; }
  bool is_array() const { return kind() == JsonNode::Kind::Array; }

  // A string's contents.
  std::optional<std::string_view> string() const;
  // A non-negative integer that fits 64 bits.
  std::optional<uint64_t> count() const;

  // An object's member of that name (the last one when a name repeats).
  JsonView member(std::string_view name) const;
  std::optional<std::string_view> string_member(std::string_view name) const {
    return member(name).string();
  }
  std::optional<uint64_t> count_member(std::string_view name) const { return member(name).count(); }

  // The first element of an array (or member of an object); absent when there is none.
  JsonView first() const;

  // The elements of an array or the members of an object, in the order written.
  class Children {
   public:
    class Iterator {
     public:
      JsonView operator*() const { return JsonView(m_tape, m_index); }
      Iterator& operator++() {
        m_index = m_tape->m_entries[m_index].end;
        return *this;
      }
      bool operator!=(const Iterator& other) const { return m_index != other.m_index; }

     private:
      friend class Children;
      Iterator(const JsonTape* tape, size_t index) : m_tape(tape), m_index(index) {}
      const JsonTape* m_tape;
      size_t m_index;
    };
    Iterator begin() const { return {m_tape, m_first}; }
    Iterator end() const { return {m_tape, m_end}; }

   private:
    friend class JsonView;
    Children(const JsonTape* tape, size_t first, size_t end)
        : m_tape(tape), m_first(first), m_end(end) {}
    const JsonTape* m_tape;
    size_t m_first;
    size_t m_end;
  };
  // Empty for anything but an array or an object.
  Children children() const {
    if (!is_array() && !is_object())
      return {m_tape, 0, 0};
    return {m_tape, m_index + 1, entry().end};
  }

  // The value as a JsonValue (an absent view gives null; repeated names: the last wins).
  JsonValue to_value() const;

 private:
  friend class JsonTape;
  JsonView(const JsonTape* tape, size_t index) : m_tape(tape), m_index(index) {}
  const JsonTape::Entry& entry() const { return m_tape->m_entries[m_index]; }
  std::string_view text() const;
  std::string_view name() const;

  const JsonTape* m_tape = nullptr;
  size_t m_index = 0;
};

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
