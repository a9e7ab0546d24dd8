/*
 * Parses JSON text strictly into one of three results through a single templated Parser: a
 * JsonNode tree that keeps positions and every repeated member, a plain JsonValue whose objects
 * keep the last repeated member, or a JsonTape of flat entries in document order. The parser calls
 * overloaded set_ and start_ helpers on its output, so each result type records values its own way
 * while the checks stay shared. Tape entries hold offsets into one shared text buffer, and each
 * entry records the index just past its last descendant, which JsonView uses to step between
 * siblings. The rest converts between these forms and reads typed values, with errors that cite
 * line and column.
 */
#include "base/json_reader.h"

#include <locale.h>
#include <array>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/utf8.h"

namespace brenvik {
namespace {

// Reads a number token as a double, whatever locale the process runs in.
double token_to_double(const std::string& token) {
  double value = 0;
  // std::from_chars reads a '.' decimal point whatever the locale; it fails on values out of
  // double range, which the strtod_l fallback turns into infinity or 0 so callers can test
  // finiteness.
  auto res = std::from_chars(token.data(), token.data() + token.size(), value);
  if (res.ec == std::errc())
    return value;
  // Created once, on the first call that needs it, and shared by every later call.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  return strtod_l(token.c_str(), nullptr, c_locale);  // overflow gives infinity, underflow 0
}

// For a token the parser accepted, integer means no fraction and no exponent, so "1e2" counts as
// floating even though its value is whole.
bool is_integer_token(std::string_view token) {
  return token.find_first_of(".eE") == std::string_view::npos;
}

// A checked number token as a value: unsigned when it fits, signed when negative and it fits,
// else a double.
JsonValue number_value(std::string_view token) {
  // Example: "42" becomes unsigned 42, "-7" signed -7, "18446744073709551616" (one past the
  // unsigned range) falls through to a double, and "1.5" goes straight to a double.
  if (is_integer_token(token)) {
    const char* end = token.data() + token.size();
    // Negative tokens skip the unsigned attempt, so every non-negative integer that fits is stored
    // unsigned.
    if (token[0] != '-') {
      uint64_t u = 0;
      auto res = std::from_chars(token.data(), end, u);
      if (res.ec == std::errc() && res.ptr == end)
        return u;
    } else {
      int64_t i = 0;
      auto res = std::from_chars(token.data(), end, i);
      if (res.ec == std::errc() && res.ptr == end)
        return i;
    }
  }
  return token_to_double(std::string(token));
}

// What a parse builds, behind one set of checks: the positioned tree (JsonNode) or the plain
// value (JsonValue), whose objects keep the last of repeated members.
void set_position(JsonNode& node, JsonPosition at) {
  node.at = at;
}
// A plain value has no place for positions, so these overloads do nothing.
void set_position(JsonValue&, JsonPosition) {}
void set_end(JsonNode& node, JsonPosition end) {
  node.end = end;
}
void set_end(JsonValue&, JsonPosition) {}

void set_null(JsonNode& node) {
  node.kind = JsonNode::Kind::Null;
}
void set_null(JsonValue& value) {
  value = nullptr;
}
void set_bool(JsonNode& node, bool b) {
  node.kind = JsonNode::Kind::Bool;
  node.boolean = b;
}
void set_bool(JsonValue& value, bool b) {
  value = b;
}
void set_number(JsonNode& node, std::string_view token) {
  node.kind = JsonNode::Kind::Number;
  node.text.assign(token);
}
void set_number(JsonValue& value, std::string_view token) {
  value = number_value(token);
}
std::string& start_string(JsonNode& node) {
  node.kind = JsonNode::Kind::String;
  return node.text;
}
std::string& start_string(JsonValue& value) {
  // The string is assigned first, so get_ref returns the stored string that parse_string then
  // appends to.
  value = std::string();
  return value.get_ref<std::string&>();
}
void start_array(JsonNode& node) {
  node.kind = JsonNode::Kind::Array;
}
void start_array(JsonValue& value) {
  value = JsonValue::array();
}
JsonNode& next_item(JsonNode& node) {
  return node.items.emplace_back();
}
JsonValue& next_item(JsonValue& value) {
  // The item is pushed as null and returned by reference; parse_value then overwrites it with the
  // real value.
  value.push_back(nullptr);
  return value.back();
}
void start_object(JsonNode& node) {
  node.kind = JsonNode::Kind::Object;
}
void start_object(JsonValue& value) {
  value = JsonValue::object();
}

// Bytes a string holds as they stand: not a quotation mark, backslash, control character or part
// of a multi-byte sequence (those are checked one by one).
constexpr auto kPlainStringByte = [] {
  // Example: 'a' and 0x7F are plain, while 0x1F, '"' and 0xC3 end the fast run in parse_string.
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c)
    plain[c] = c != '"' && c != '\\';
  return plain;
}();

}  // namespace

// Writes a parse into a tape's entries, in document order.
class JsonTapeWriter {
 public:
  explicit JsonTapeWriter(JsonTape& tape) : m_tape(tape) {}

  JsonTape::Entry& at(size_t index) { return m_tape.m_entries[index]; }
  std::string& strings() { return m_tape.m_strings; }

  // Entries are only appended, so indexes follow document order and a parent's index is always
  // below its descendants'.
  size_t add() {
    m_tape.m_entries.emplace_back();
    return m_tape.m_entries.size() - 1;
  }
  // A member's name is read straight into the tape's text, then its value added.
  std::string& start_name() {
    // Names go into the shared text like string values; the offset is kept until add_member works
    // out the length from how far the text grew.
    m_name_at = static_cast<uint32_t>(m_tape.m_strings.size());
    return m_tape.m_strings;
  }
  // Must come after the name is parsed and before the value is, since the name's size is the text
  // appended since start_name.
  size_t add_member() {
    size_t index = add();
    JsonTape::Entry& entry = at(index);
    entry.name_at = m_name_at;
    entry.name_size = static_cast<uint32_t>(m_tape.m_strings.size()) - m_name_at;
    return index;
  }

  // Closes the value: containers learn where their entries end, strings their length.
  void close(size_t index) {
    JsonTape::Entry& entry = at(index);
    // Every descendant was added before close, so this is the index one past the last of them; for
    // a scalar it is its own index plus 1.
    entry.end = static_cast<uint32_t>(m_tape.m_entries.size());
    // A string's text is appended while it is parsed, so its length is known only now; numbers set
    // theirs in set_number.
    if (entry.kind == JsonNode::Kind::String)
      entry.text_size = static_cast<uint32_t>(m_tape.m_strings.size()) - entry.text_at;
  }

 private:
  JsonTape& m_tape;
  uint32_t m_name_at = 0;
};

namespace {

// A value being written into a tape.
struct TapeSlot {
  JsonTapeWriter* tape;
  size_t index;
  // Looks the entry up by index on each call rather than keeping a reference to it.
  auto& entry() const { return tape->at(index); }
};

void set_position(TapeSlot&, JsonPosition) {}
// The tape's end marker comes from close, not from the text position, so the position is unused.
void set_end(TapeSlot& slot, JsonPosition) {
  slot.tape->close(slot.index);
}
void set_null(TapeSlot& slot) {
  slot.entry().kind = JsonNode::Kind::Null;
}
void set_bool(TapeSlot& slot, bool b) {
  slot.entry().kind = JsonNode::Kind::Bool;
  slot.entry().boolean = b;
}
void set_number(TapeSlot& slot, std::string_view token) {
  auto& entry = slot.entry();
  entry.kind = JsonNode::Kind::Number;
  // The token is copied into the shared text, so the entry stays valid after the parsed text is
  // gone.
  entry.text_at = static_cast<uint32_t>(slot.tape->strings().size());
  entry.text_size = static_cast<uint32_t>(token.size());
  slot.tape->strings().append(token);
}
std::string& start_string(TapeSlot& slot) {
  slot.entry().kind = JsonNode::Kind::String;
  // Only the start offset is set here; close fills in the length after parse_string has appended
  // the contents.
  slot.entry().text_at = static_cast<uint32_t>(slot.tape->strings().size());
  return slot.tape->strings();
}
void start_array(TapeSlot& slot) {
  slot.entry().kind = JsonNode::Kind::Array;
}
void start_object(TapeSlot& slot) {
  slot.entry().kind = JsonNode::Kind::Object;
}
TapeSlot next_item(TapeSlot& slot) {
  // The new entry follows the array's own entry and the descendants of its earlier items.
  return {slot.tape, slot.tape->add()};
}

// One pass over the text that checks it strictly (UTF-8, escapes, number rules, depth) and builds
// the result as it goes; errors carry the line and column where the text went wrong.
class Parser {
 public:
  // Only a view of the text is kept, so the text must stay alive through the parse; number tokens
  // are views into it.
  explicit Parser(std::string_view text) : m_text(text) {}

  template <typename Out>
  Result<Out> parse_document() {
    Out node;
    TRY(parse_document_into(node));
    return node;
  }

  template <typename Out>
  Result<void> parse_document_into(Out& node) {
    skip_space();
    // Every false return from parse_value has gone through error(), so m_error is set here.
    if (!parse_value(node, 0))
      return tl::unexpected(std::move(*m_error));
    skip_space();
    if (m_pos < m_text.size())
      return fail(with_position("trailing characters", here()));
    return {};
  }

 private:
  // Columns count bytes from 1 since the last line feed, so a multi-byte UTF-8 character moves the
  // column on by its byte count.
  JsonPosition here() const { return {m_line, static_cast<uint32_t>(m_pos - m_line_start + 1)}; }

  // Keeps the error for the caller of the parse; the parse stops at the first one.
  bool error(std::string_view message) {
    m_error.emplace(with_position(message, here()), ErrorKind::InvalidInput);
    return false;
  }

  void skip_space() {
    // Only space, tab, carriage return and line feed are skipped; each line feed starts a new line
    // for positions, so a CR LF pair counts as one line.
    while (m_pos < m_text.size()) {
      char c = m_text[m_pos];
      if (c == '\n') {
        ++m_pos;
        ++m_line;
        m_line_start = m_pos;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++m_pos;
      } else {
        break;
      }
    }
  }

  bool literal(std::string_view word) {
    // substr stops at the end of the text, so a truncated word such as "tru" at the end simply
    // fails to match.
    if (m_text.substr(m_pos, word.size()) != word)
      return false;
    m_pos += word.size();
    return true;
  }

  template <typename Out>
  bool parse_value(Out& node, int depth) {
    // Taken before anything is consumed, so the position points at the value's first character.
    set_position(node, here());
    if (m_pos >= m_text.size())
      return error("EOF while parsing a value");
    char c = m_text[m_pos];
    switch (c) {
      case 'n':
        // Only the first letter chooses the literal, so "nul" or "nope" fail as "expected value".
        if (!literal("null"))
          return error("expected value");
        set_null(node);
        break;
      case 't':
        if (!literal("true"))
          return error("expected value");
        set_bool(node, true);
        break;
      case 'f':
        if (!literal("false"))
          return error("expected value");
        set_bool(node, false);
        break;
      case '"':
        if (!parse_string(start_string(node)))
          return false;
        break;
      case '[':
        start_array(node);
        // Depth grows by one for each array or object; parse_array and parse_object check it
        // before consuming the opening bracket.
        if (!parse_array(node, depth + 1))
          return false;
        break;
      case '{':
        start_object(node);
        if (!parse_object(node, depth + 1))
          return false;
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          std::string_view token;
          if (!parse_number(token))
            return false;
          set_number(node, token);
          break;
        }
        return error("expected value");
    }
    // The end, just past the value, is recorded only on success; for a tape this also closes the
    // entry.
    set_end(node, here());
    return true;
  }

  // The checked token, a view into the text.
  bool parse_number(std::string_view& token) {
    size_t start = m_pos;
    auto digit = [&] {
      return m_pos < m_text.size() && m_text[m_pos] >= '0' && m_text[m_pos] <= '9';
    };
    // JSON's grammar: an optional minus, then 0 or a digit run without a leading zero, then an
    // optional fraction and exponent that each need at least one digit; "-" alone fails at the
    // next check.
    if (m_text[m_pos] == '-')
      ++m_pos;
    if (!digit())
      return error("invalid number");
    // Example: "01" and "-01" are refused, while "0" and "-0" pass.
    if (m_text[m_pos] == '0') {
      ++m_pos;
      if (digit())
        return error("invalid number");
    } else {
      while (digit())
        ++m_pos;
    }
    bool is_float = false;
    if (m_pos < m_text.size() && m_text[m_pos] == '.') {
      ++m_pos;
      if (!digit())
        return error("invalid number");
      while (digit())
        ++m_pos;
      is_float = true;
    }
    if (m_pos < m_text.size() && (m_text[m_pos] == 'e' || m_text[m_pos] == 'E')) {
      ++m_pos;
      if (m_pos < m_text.size() && (m_text[m_pos] == '+' || m_text[m_pos] == '-'))
        ++m_pos;
      if (!digit())
        return error("invalid number");
      while (digit())
        ++m_pos;
      is_float = true;
    }
    token = m_text.substr(start, m_pos - start);
    // Integers too large for 64 bits become doubles; a double that overflows is refused.
    if (is_float || token.size() > 19) {
      if (!std::isfinite(token_to_double(std::string(token))))
        return error("number out of range");
    }
    return true;
  }

  bool parse_hex4(uint32_t& value) {
    // A truncated escape moves the error position to the end of the text.
    if (m_pos + 4 > m_text.size()) {
      m_pos = m_text.size();
      return error("EOF while parsing a string");
    }
    value = 0;
    for (int i = 0; i < 4; ++i) {
      char c = m_text[m_pos];
      int d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else
        return error("invalid escape");
      // Digits build up high nibble first, so "00e9" gives 0xE9.
      value = value << 4 | static_cast<uint32_t>(d);
      ++m_pos;
    }
    return true;
  }

  // Appends the string's contents to `out`.
  bool parse_string(std::string& out) {
    // Called with m_pos on the opening quotation mark.
    ++m_pos;  // opening quotation mark
    while (true) {
      size_t run = m_pos;
      // Plain bytes are copied as one run rather than one at a time.
      while (m_pos < m_text.size() && kPlainStringByte[static_cast<unsigned char>(m_text[m_pos])])
        ++m_pos;
      out.append(m_text.substr(run, m_pos - run));
      if (m_pos >= m_text.size())
        return error("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(m_text[m_pos]);
      if (c == '"') {
        ++m_pos;
        return true;
      }
      if (c < 0x20)
        return error("control character (\\u0000-\\u001F) found while parsing a string");
      if (c >= 0x80) {
        size_t start = m_pos;
        char32_t cp;
        // A multi-byte sequence is checked by decode_utf8 and copied as its original bytes; on
        // failure the error points at the sequence's first byte.
        if (!decode_utf8(m_text, m_pos, cp)) {
          m_pos = start;
          return error("invalid UTF-8 in string");
        }
        out.append(m_text.substr(start, m_pos - start));
        continue;
      }
      // A backslash escape.
      ++m_pos;
      if (m_pos >= m_text.size())
        return error("EOF while parsing a string");
      char e = m_text[m_pos++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          uint32_t cp = 0;
          if (!parse_hex4(cp))
            return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF)
            return error("lone trailing surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (m_text.substr(m_pos, 2) != "\\u")
              return error("lone leading surrogate in hex escape");
            m_pos += 2;
            uint32_t low = 0;
            if (!parse_hex4(low))
              return false;
            if (low < 0xDC00 || low > 0xDFFF)
              return error("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          // Steps back so the error column points at the unknown escape letter.
          --m_pos;
          return error("invalid escape");
      }
    }
  }

  template <typename Out>
  bool parse_array(Out& node, int depth) {
    // parse_value has already raised the depth, so the outermost array has depth 1 and at most
    // kJsonMaxDepth levels of nesting are accepted.
    if (depth > kJsonMaxDepth)
      return error("recursion limit exceeded");
    ++m_pos;
    skip_space();
    if (m_pos < m_text.size() && m_text[m_pos] == ']') {
      ++m_pos;
      return true;
    }
    while (true) {
      skip_space();
      // auto&& binds either a reference into the output or the TapeSlot value that next_item
      // returns.
      auto&& item = next_item(node);
      if (!parse_value(item, depth))
        return false;
      skip_space();
      if (m_pos >= m_text.size())
        return error("EOF while parsing a list");
      char c = m_text[m_pos++];
      if (c == ']')
        return true;
      if (c != ',') {
        // Steps back so the error column points at the unexpected character.
        --m_pos;
        return error("expected `,` or `]`");
      }
      skip_space();
      // A comma must be followed by another item, so "[1,]" is refused with its position at the
      // bracket.
      if (m_pos < m_text.size() && m_text[m_pos] == ']')
        return error("trailing comma");
    }
  }

  template <typename Out>
  bool parse_object(Out& node, int depth) {
    if (depth > kJsonMaxDepth)
      return error("recursion limit exceeded");
    ++m_pos;
    skip_space();
    if (m_pos < m_text.size() && m_text[m_pos] == '}') {
      ++m_pos;
      return true;
    }
    while (true) {
      skip_space();
      if (m_pos >= m_text.size())
        return error("EOF while parsing an object");
      if (m_text[m_pos] != '"')
        return error("key must be a string");
      // The position of the name's opening quotation mark, kept for the tree's member.
      JsonPosition at = here();
      if (!parse_string(start_name(node)))
        return false;
      skip_space();
      if (m_pos >= m_text.size())
        return error("EOF while parsing an object");
      if (m_text[m_pos] != ':')
        return error("expected `:`");
      ++m_pos;
      skip_space();
      // Must come after the name is read: the tape works out the name's length from the text
      // appended since start_name, and the tree and the plain value take the name from m_name.
      auto&& slot = member_slot(node, at);
      if (!parse_value(slot, depth))
        return false;
      skip_space();
      if (m_pos >= m_text.size())
        return error("EOF while parsing an object");
      char c = m_text[m_pos++];
      if (c == '}')
        return true;
      if (c != ',') {
        --m_pos;
        return error("expected `,` or `}`");
      }
      skip_space();
      if (m_pos < m_text.size() && m_text[m_pos] == '}')
        return error("trailing comma");
    }
  }

  // Where the next member name is read to.
  std::string& start_name(JsonNode&) {
    // For the tree and the plain value the name goes into a reused buffer; the tape writes it
    // straight into its text.
    m_name.clear();
    return m_name;
  }
  std::string& start_name(JsonValue&) {
    m_name.clear();
    return m_name;
  }
  std::string& start_name(TapeSlot& slot) { return slot.tape->start_name(); }

  // Where the value of the member just named goes. A repeated name in a plain value replaces the
  // earlier value; the tree keeps every member.
  JsonNode& member_slot(JsonNode& node, JsonPosition at) {
    JsonMember& member = node.members.emplace_back();
    // start_name clears m_name before the next name, so the moved-from buffer can be reused.
    member.name = std::move(m_name);
    member.at = at;
    return member.value;
  }
  JsonValue& member_slot(JsonValue& value, JsonPosition) {
    // operator[] inserts a null member or returns the existing one, and the value's parse then
    // overwrites it.
    return value.get_ref<JsonValue::object_t&>()[m_name];
  }
  TapeSlot member_slot(TapeSlot& slot, JsonPosition) {
    return {slot.tape, slot.tape->add_member()};
  }

  std::string_view m_text;
  std::string m_name;  // the member name just read
  std::optional<Error> m_error;
  size_t m_pos = 0;
  uint32_t m_line = 1;
  size_t m_line_start = 0;
};

}  // namespace

// A line of 0 marks no position and leaves the message as it is; the parser's lines start at 1, so
// its errors always carry one.
std::string with_position(std::string_view message, JsonPosition at) {
  std::string text(message);
  if (at.line != 0) {
    text += " at line ";
    text += std::to_string(at.line);
    text += " column ";
    text += std::to_string(at.column);
  }
  return text;
}

Result<JsonNode> parse_json_node(std::string_view text) {
  return Parser(text).parse_document<JsonNode>();
}

Result<JsonValue> parse_json(std::string_view text) {
  return Parser(text).parse_document<JsonValue>();
}

Result<void> JsonTape::read(std::string_view text) {
  // Earlier contents are discarded first, so a tape can be read into again.
  m_entries.clear();
  m_strings.clear();
  // Entry offsets, sizes and indexes are 32-bit, so text of UINT32_MAX bytes or more is refused.
  if (text.size() >= UINT32_MAX)
    return fail("the JSON text is too large to read", ErrorKind::InvalidInput);
  m_strings.reserve(text.size());  // what a document holds is never longer than its text
  JsonTapeWriter writer(*this);
  // The root takes entry 0, which is why JsonView::member can use index 0 to mean not found.
  TapeSlot root{&writer, writer.add()};
  auto read = Parser(text).parse_document_into(root);
  if (!read) {
    // On failure the partial entries are dropped, so root() after a failed read is an empty view.
    m_entries.clear();
    m_strings.clear();
  }
  return read;
}

JsonView JsonTape::root() const {
  // An empty tape, before any read or after a failed one, has no root.
  return m_entries.empty() ? JsonView() : JsonView(this, 0);
}

std::string_view JsonView::text() const {
  const JsonTape::Entry& e = entry();
  return std::string_view(m_tape->m_strings).substr(e.text_at, e.text_size);
}

std::string_view JsonView::name() const {
  const JsonTape::Entry& e = entry();
  return std::string_view(m_tape->m_strings).substr(e.name_at, e.name_size);
}

std::optional<std::string_view> JsonView::string() const {
  if (kind() != JsonNode::Kind::String)
    return std::nullopt;
  return text();
}

// Only non-negative integer tokens that fit 64 bits count: "-1", "2.0", "1e3" and
// "18446744073709551616" all give nothing.
std::optional<uint64_t> JsonView::count() const {
  if (kind() != JsonNode::Kind::Number)
    return std::nullopt;
  std::string_view token = text();
  if (token[0] == '-' || !is_integer_token(token))
    return std::nullopt;
  uint64_t value = 0;
  auto res = std::from_chars(token.data(), token.data() + token.size(), value);
  if (res.ec != std::errc() || res.ptr != token.data() + token.size())
    return std::nullopt;
  return value;
}

JsonView JsonView::member(std::string_view name) const {
  if (kind() != JsonNode::Kind::Object)
    return {};
  const auto& entries = m_tape->m_entries;
  const char* strings = m_tape->m_strings.data();
  size_t found = 0;
  // Direct children are visited by jumping from each child to the index past its subtree, so
  // nested entries are never scanned.
  for (size_t at = m_index + 1, end = entries[m_index].end; at < end; at = entries[at].end) {
    const JsonTape::Entry& child = entries[at];
    if (child.name_size != name.size())
      continue;
    // The first byte is compared before memcmp so that most mismatches end early; an empty name
    // matches any member whose name is empty.
    if (name.empty() || (strings[child.name_at] == name[0] &&
                         std::memcmp(strings + child.name_at, name.data(), name.size()) == 0))
      found = at;  // the last of repeated names, as in a JsonValue
  }
  // Index 0 is always the root and never a member, so 0 can stand for not found.
  return found ? JsonView(m_tape, found) : JsonView();
}

JsonView JsonView::first() const {
  Children all = children();
  return all.begin() != all.end() ? *all.begin() : JsonView();
}

JsonValue JsonView::to_value() const {
  switch (kind()) {
    case JsonNode::Kind::Null:
      return nullptr;
    case JsonNode::Kind::Bool:
      return entry().boolean;
    case JsonNode::Kind::Number:
      return number_value(text());
    case JsonNode::Kind::String:
      return std::string(text());
    case JsonNode::Kind::Array: {
      JsonValue out = JsonValue::array();
      for (JsonView item : children())
        out.push_back(item.to_value());
      return out;
    }
    case JsonNode::Kind::Object: {
      JsonValue out = JsonValue::object();
      for (JsonView child : children())
        out[std::string(child.name())] = child.to_value();
      return out;
    }
  }
  return nullptr;
}

JsonValue JsonNode::to_value() const {
  switch (kind) {
    case Kind::Null:
      return nullptr;
    case Kind::Bool:
      return boolean;
    case Kind::String:
      return text;
    case Kind::Number:
      // Number text goes through the same rule as parse_json, so a tree and a plain parse give
      // equal numbers.
      return number_value(text);
    case Kind::Array: {
      JsonValue out = JsonValue::array();
      for (const auto& item : items)
        out.push_back(item.to_value());
      return out;
    }
    case Kind::Object: {
      JsonValue out = JsonValue::object();
      for (const auto& member : members)
        out[member.name] = member.value.to_value();
      return out;
    }
  }
  return nullptr;
}

JsonNode JsonNode::from_value(const JsonValue& value) {
  using T = JsonValue::value_t;
  JsonNode node;
  switch (value.type()) {
    case T::boolean:
      node.kind = Kind::Bool;
      node.boolean = value.get<bool>();
      break;
    case T::number_unsigned:
    case T::number_integer:
    case T::number_float:
      node.kind = Kind::Number;
      // Numbers are rendered with to_json_text; a number whose text comes out as "null" becomes a
      // Null node instead.
      node.text = to_json_text(value);
      if (node.text == "null")
        node.kind = Kind::Null;
      break;
    case T::string:
      node.kind = Kind::String;
      node.text = value.get<std::string>();
      break;
    case T::array:
      node.kind = Kind::Array;
      for (const auto& item : value)
        node.items.push_back(from_value(item));
      break;
    case T::object:
      node.kind = Kind::Object;
      for (const auto& [name, item] : value.items())
        node.members.push_back({name, {}, from_value(item)});
      break;
    default:
      break;
  }
  return node;
}

std::string JsonNode::describe() const {
  switch (kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return boolean ? "boolean `true`" : "boolean `false`";
    case Kind::Number:
      // Integer and floating point are told apart by the token, so "1e2" is described as floating
      // point.
      return (is_integer_token(text) ? "integer `" : "floating point `") + text + "`";
    case Kind::String: {
      std::string out = "string ";
      // The text is shortened by cut_scalars to 60 and then quoted as JSON.
      write_json_string(out, std::string(cut_scalars(text, 60)));
      return out;
    }
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "value";
}

Error JsonNode::error_here(std::string_view message) const {
  return Error(with_position(message, at));
}

Error JsonNode::type_error(std::string_view expected) const {
  return error_here("invalid type: " + describe() + ", expected " + std::string(expected));
}

Result<std::string> JsonNode::as_string(std::string_view expected) const {
  if (kind != Kind::String)
    return tl::unexpected(type_error(expected));
  return text;
}

Result<bool> JsonNode::as_bool() const {
  if (kind != Kind::Bool)
    return tl::unexpected(type_error("a boolean"));
  return boolean;
}

Result<uint64_t> JsonNode::as_u64(std::string_view expected) const {
  // A floating token is a type error, while a negative or out-of-range integer is a value error,
  // e.g. "-3" gives "invalid value: integer `-3`, expected ...".
  if (kind != Kind::Number || !is_integer_token(text))
    return tl::unexpected(type_error(expected));
  uint64_t value = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text[0] == '-' || res.ec != std::errc() || res.ptr != text.data() + text.size())
    return tl::unexpected(
        error_here("invalid value: integer `" + text + "`, expected " + std::string(expected)));
  return value;
}

Result<uint32_t> JsonNode::as_u32() const {
  uint64_t value = TRY(as_u64("u32"));
  // Example: 4294967296 passes as_u64 but is refused here.
  if (value > UINT32_MAX)
    return tl::unexpected(error_here("invalid value: integer `" + text + "`, expected u32"));
  return static_cast<uint32_t>(value);
}

Result<int64_t> JsonNode::as_i64() const {
  if (kind != Kind::Number || !is_integer_token(text))
    return tl::unexpected(type_error("i64"));
  int64_t value = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  // An integer beyond the signed range, such as "9223372036854775808", is a value error rather
  // than a type error.
  if (res.ec != std::errc() || res.ptr != text.data() + text.size())
    return tl::unexpected(error_here("invalid value: integer `" + text + "`, expected i64"));
  return value;
}

// Only the listed fields are collected and other members are ignored; the result keeps pointers
// into `object`, which must outlive it.
Result<RecordFields> RecordFields::read(const JsonNode& object,
                                        std::initializer_list<std::string_view> fields,
                                        std::string_view expected) {
  if (object.kind != JsonNode::Kind::Object)
    return tl::unexpected(object.type_error(expected));
  RecordFields out;
  out.m_object = &object;
  for (const auto& member : object.members) {
    for (std::string_view field : fields) {
      if (member.name != field)
        continue;
      // Searches the fields found so far; a second member with the same listed name fails at that
      // member's position.
      for (const auto& [seen, node] : out.m_found) {
        if (seen == field)
          return fail(with_position("duplicate field `" + member.name + "`", member.at));
      }
      out.m_found.emplace_back(field, &member.value);
      break;
    }
  }
  return out;
}

const JsonNode* RecordFields::find(std::string_view name) const {
  for (const auto& [seen, node] : m_found)
    if (seen == name)
      return node;
  return nullptr;
}

Result<const JsonNode*> RecordFields::require(std::string_view name) const {
  if (const JsonNode* node = find(name))
    return node;
  // A missing field is reported at the object's end, just past the closing brace; stepping back
  // one column points at the brace, e.g. {"a":1} ends at column 8 and is reported at column 7.
  JsonPosition at = m_object->end;
  if (at.line != 0 && at.column > 1)
    --at.column;  // point at the closing brace
  return fail(with_position("missing field `" + std::string(name) + "`", at));
}

Result<const JsonNode*> RecordFields::optional(std::string_view name) const {
  const JsonNode* node = find(name);
  // Absent and null members both give nullptr; this never fails.
  if (node && node->kind == JsonNode::Kind::Null)
    return nullptr;
  return node;
}

// The error is placed at the array's opening bracket and cites both the actual and the required
// count.
Result<void> expect_length(const JsonNode& array, size_t count, std::string_view expected) {
  if (array.items.size() != count)
    return tl::unexpected(array.error_here("invalid length " + std::to_string(array.items.size()) +
                                           ", expected " + std::string(expected) + " with " +
                                           std::to_string(count) + " elements"));
  return {};
}

}  // namespace brenvik
