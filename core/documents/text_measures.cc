/*
 * Measures and trims UTF-8 text by Unicode scalar values. next_char is the one decoder that the
 * other functions step through, and whitespace is whatever is_text_space accepts.
 */
#include "core/documents/text_measures.h"

#include "base/utf8.h"

namespace brenvik {

char32_t next_char(std::string_view text, size_t& pos) {
  auto byte = static_cast<unsigned char>(text[pos]);
  // ASCII bytes are returned directly, without going through the general decoder.
  if (byte < 0x80) {
    ++pos;
    return byte;
  }
  char32_t c;
  if (!decode_utf8(text, pos, c))
    return kReplacementChar;
  return c;
}

size_t count_chars(std::string_view text) {
  size_t n = 0;
  for (char ch : text)
    n += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
  return n;
}

size_t count_visible_chars(std::string_view text) {
  size_t n = 0;
  for (size_t pos = 0; pos < text.size();)
    n += !is_text_space(next_char(text, pos));
  return n;
}

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool gap = false;
  for (size_t pos = 0; pos < text.size();) {
    size_t start = pos;
    if (is_text_space(next_char(text, pos))) {
      // A gap is remembered only once a word has been written, so leading whitespace adds nothing,
      // and trailing whitespace sets a gap that no later word ever emits.
      gap = !out.empty();
      continue;
    }
    if (gap)
      out += ' ';
    gap = false;
    // The character's original bytes are copied rather than re-encoded.
    out.append(text.substr(start, pos - start));
  }
  return out;
}

std::string_view trim_text_start(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t next = pos;
    if (!is_text_space(next_char(text, next)))
      break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view trim_text_end(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    size_t start = end - 1;
    // Steps back over at most three continuation bytes to reach the start of the last character.
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4)
      --start;
    size_t next = start;
    char32_t c = next_char(text, next);
    // If decoding from that start does not end exactly at `end`, those bytes are not one whole
    // character, and trimming stops there.
    if (next != end || !is_text_space(c))
      break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_text(std::string_view text) {
  return trim_text_end(trim_text_start(text));
}

bool is_blank(std::string_view text) {
  return trim_text_start(text).empty();
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    // A trailing "\n" gives a final empty line, so "a\n" yields {"a", ""}.
    start = end + 1;
  }
}

}  // namespace brenvik
