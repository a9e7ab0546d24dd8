#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace brenvik {

// A parsed JSON value. Objects keep one member per name in ascending byte order of the names;
// numbers are unsigned 64-bit, signed 64-bit when negative, else double.
using JsonValue = nlohmann::json;

// Appends a JSON string: only the quotation mark, the backslash and characters below U+0020 are
// escaped; everything else is copied as UTF-8. Ill-formed UTF-8 is written as U+FFFD, so writing
// never fails whatever bytes it is given.
void write_json_string(std::string& out, std::string_view text);

// The shortest decimal form that reads back as the same double, always with a fraction or an
// exponent (2.0, 0.1, 1e21, 1.5e-7); not-finite numbers are written as null.
void write_json_double(std::string& out, double value);

// Appends a value in compact form, every object's members in ascending byte order of their names
// as written. A name with ill-formed UTF-8 is written with U+FFFD in place of the bad bytes, so two
// names may be written alike; only one of them is written then: the name that is written as it
// stands, else the lowest in byte order of the names themselves. The others are left out, so that
// the text never names a member twice.
void write_json(std::string& out, const JsonValue& value);

// The compact canonical text of a value.
std::string to_json_text(const JsonValue& value);

// Streams a record field by field, so that its members keep their declaration order.
// With indent 0 the output is compact; otherwise every member and element stands on its own
// line, indented by `indent` spaces a level, and an empty array or object is "[]" or "{}".
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out, int indent = 0) : m_out(out), m_indent(indent) {}

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view name);

  JsonWriter& string(std::string_view text);
  JsonWriter& optional_string(const std::string* text);  // null when absent
  JsonWriter& unsigned_integer(uint64_t value);
  JsonWriter& integer(int64_t value);
  // A number token exactly as read (JsonNode's text), so that a value passed through keeps its
  // written form; the caller vouches that it is a valid JSON number.
  JsonWriter& number_token(std::string_view token);
  JsonWriter& boolean(bool value);
  JsonWriter& null();
  JsonWriter& value(const JsonValue& value);  // canonical, sorted members

 private:
  void before_value();
  void close(char bracket);
  void newline(size_t depth);

  struct Level {
    bool any = false;
  };
  std::string& m_out;
  int m_indent;
  std::vector<Level> m_levels;
  bool m_after_key = false;
};

}  // namespace brenvik
