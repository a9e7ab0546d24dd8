#pragma once

// Small measures of document text shared by every reader. Whitespace here is the Unicode
// White_Space set; characters are Unicode scalar values. Texts are valid UTF-8.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brenvik {

// The Unicode White_Space characters, without a table look-up.
constexpr bool is_text_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The scalar value at `pos` of valid UTF-8, moving `pos` past it (an ill-formed byte is taken
// as U+FFFD, one byte long).
char32_t next_char(std::string_view text, size_t& pos);

// The number of scalar values (bytes that do not continue a sequence).
size_t count_chars(std::string_view text);

// Characters that are not whitespace.
size_t count_visible_chars(std::string_view text);

// The words of the text joined by single spaces; all-whitespace gives the empty text.
std::string collapse_whitespace(std::string_view text);

std::string_view trim_text(std::string_view text);
std::string_view trim_text_start(std::string_view text);
std::string_view trim_text_end(std::string_view text);

bool is_blank(std::string_view text);

// The text cut at every "\n"; an empty last line is kept.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace brenvik
