/*
 * Turns JsonValue trees and streamed record fields into JSON text. write_json walks a value
 * recursively, sending strings through write_json_string, which repairs ill-formed UTF-8 before
 * escaping, and doubles through write_json_double; an object with any ill-formed name goes through
 * write_repaired_object so that names stay ordered and are never written twice. JsonWriter appends
 * to the caller's string one token at a time: every value call first runs before_value, which
 * places commas and newlines from a stack of open levels, and key sets a flag so the value after
 * it gets no separator. Begin and end calls must pair up, and each key must be followed by exactly
 * one value.
 */
#include "base/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/utf8.h"

namespace brenvik {
namespace {

// Bytes needing no escape are copied in runs, `run` being where the pending run starts. The text
// must already be valid UTF-8; bytes 0x80 and above pass through unchanged.
void write_escaped_valid(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\')
      continue;
    // Flush the pending run before c, then restart it just after c, so c itself is replaced by its
    // escape.
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0x0f];
    }
  }
  out.append(text.substr(run));
}

// An object some of whose names have bad bytes: members in the byte order of the names as
// written, and one member for each written name (see write_json).
void write_repaired_object(std::string& out, const JsonValue::object_t& members) {
  struct Entry {
    std::string name;  // as written
    bool exact;        // the name was written as it stands
    const JsonValue* value;
  };
  std::vector<Entry> entries;
  entries.reserve(members.size());
  for (const auto& [name, item] : members) {
    bool exact = is_valid_utf8(name);
    // Entries carry the name as it will be written, so sorting and the duplicate check below see
    // the written form.
    entries.push_back({exact ? name : to_valid_utf8(name), exact, &item});
  }
  // Stable: among names written alike the exact one comes first, then the others in the byte
  // order of their own names.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.name != b.name)
      return a.name < b.name;
    return a.exact && !b.exact;
  });
  out += '{';
  const std::string* last = nullptr;
  for (const Entry& entry : entries) {
    // After sorting, names written alike are adjacent; only the first of them is written, the
    // exact one when there is one.
    if (last && *last == entry.name)
      continue;
    if (last)
      out += ',';
    last = &entry.name;
    out += '"';
    write_escaped_valid(out, entry.name);
    out += "\":";
    write_json(out, *entry.value);
  }
  out += '}';
}

}  // namespace

void write_json_string(std::string& out, std::string_view text) {
  out += '"';
  if (is_valid_utf8(text)) {
    write_escaped_valid(out, text);
  } else {
    write_escaped_valid(out, to_valid_utf8(text));
  }
  out += '"';
}

void write_json_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // Shortest round-trip digits, then laid out the way Ryu's "pretty" form does.
  char buf[64];
  // Scientific form gives the shortest round-trip digits and a decimal exponent, e.g. 123.45 as
  // "1.2345e+02"; atoi below accepts the "+".
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.')
      digits += c;
  int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
  // Keeps at least one digit, so zero ("0e+00") stays "0" and is written "0.0".
  while (digits.size() > 1 && digits.back() == '0')
    digits.pop_back();
  int length = static_cast<int>(digits.size());
  int kk = exp10 + 1;  // 10^(kk-1) <= value < 10^kk
  int k = kk - length;
  // Integer-valued and at most 16 digits before the point: 2.0 gives digits "2", kk 1, k 0, so
  // "2.0".
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<size_t>(kk));
    out += '.';
    out.append(digits, static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
}

void write_json(std::string& out, const JsonValue& value) {
  using T = JsonValue::value_t;
  switch (value.type()) {
    case T::null:
    // Kinds that have no JSON text are written as null, so the output always parses.
    case T::discarded:
    case T::binary:
      out += "null";
      return;
    case T::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case T::number_unsigned:
      out += std::to_string(value.get<uint64_t>());
      return;
    case T::number_integer:
      out += std::to_string(value.get<int64_t>());
      return;
    case T::number_float:
      write_json_double(out, value.get<double>());
      return;
    case T::string:
      write_json_string(out, value.get_ref<const std::string&>());
      return;
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first)
          out += ',';
        first = false;
        write_json(out, item);
      }
      out += ']';
      return;
    }
    case T::object: {
      // std::map orders names by std::string::compare, which compares bytes unsigned: the order
      // of the written names, unless a name has bad bytes and is written otherwise.
      const auto& members = value.get_ref<const JsonValue::object_t&>();
      // All names are checked before writing, so one object never mixes the two ways of writing
      // its members.
      bool all_valid = true;
      for (const auto& member : members)
        all_valid = all_valid && is_valid_utf8(member.first);
      if (!all_valid) {
        write_repaired_object(out, members);
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [name, item] : members) {
        if (!first)
          out += ',';
        first = false;
        write_json_string(out, name);
        out += ':';
        write_json(out, item);
      }
      out += '}';
      return;
    }
  }
}

std::string to_json_text(const JsonValue& value) {
  std::string out;
  write_json(out, value);
  return out;
}

void JsonWriter::newline(size_t depth) {
  // Compact output writes no newlines at all; depth counts the levels still open.
  if (m_indent == 0)
    return;
  m_out += '\n';
  m_out.append(depth * static_cast<size_t>(m_indent), ' ');
}

void JsonWriter::before_value() {
  // The value after a key stays on the key's line and takes no comma, since key already placed
  // one.
  if (m_after_key) {
    m_after_key = false;
    return;
  }
  if (m_levels.empty())
    return;
  if (m_levels.back().any)
    m_out += ',';
  m_levels.back().any = true;
  // Called after the level was pushed, so members are indented one step deeper than their bracket.
  newline(m_levels.size());
}

void JsonWriter::close(char bracket) {
  // An empty container closes right after its opening bracket, giving "[]" or "{}"; otherwise the
  // bracket goes on its own line at the enclosing depth.
  bool any = m_levels.back().any;
  m_levels.pop_back();
  if (any)
    newline(m_levels.size());
  m_out += bracket;
}

JsonWriter& JsonWriter::begin_object() {
  // Placed before the push, so the bracket counts as an element of the enclosing level.
  before_value();
  m_out += '{';
  m_levels.push_back({});
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  close('}');
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  before_value();
  m_out += '[';
  m_levels.push_back({});
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  close(']');
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  // The key counts as the level's element for comma placement; the flag set below makes its value
  // skip that step.
  before_value();
  write_json_string(m_out, name);
  m_out += m_indent == 0 ? ":" : ": ";
  m_after_key = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
  before_value();
  write_json_string(m_out, text);
  return *this;
}

JsonWriter& JsonWriter::optional_string(const std::string* text) {
  return text ? string(*text) : null();
}

JsonWriter& JsonWriter::unsigned_integer(uint64_t value) {
  before_value();
  m_out += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::number_token(std::string_view token) {
  before_value();
  m_out += token;
  return *this;
}

JsonWriter& JsonWriter::integer(int64_t value) {
  before_value();
  m_out += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  before_value();
  m_out += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  m_out += "null";
  return *this;
}

JsonWriter& JsonWriter::value(const JsonValue& value) {
  before_value();
  write_json(m_out, value);
  return *this;
}

}  // namespace brenvik
