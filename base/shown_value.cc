#include "base/shown_value.h"

#include <cstdio>

#include "base/utf8.h"

namespace brenvik {
namespace {

// A character that would end the quoted value's line or drive a terminal: the C0 and C1
// controls, DEL, and the line and paragraph separators.
bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

void append_escape(std::string& out, char32_t c) {
  switch (c) {
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default: {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
      out += escape;
    }
  }
}

}  // namespace

std::string shown_value(std::string_view value) {
  // Cut before repairing, so that a huge value is never copied whole.
  std::string_view head = cut_scalars(value, kShownValueChars);
  std::string shown;
  shown.reserve(head.size());
  size_t pos = 0;
  while (pos < head.size()) {
    char32_t c = 0;
    if (!decode_utf8(head, pos, c))
      c = kReplacementChar;
    if (is_control(c))
      append_escape(shown, c);
    else
      append_utf8(shown, c);
  }
  if (head.size() < value.size())
    shown += "…";
  return shown;
}

}  // namespace brenvik
