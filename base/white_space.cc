// Apart from the rest of the UTF-8 helpers: only these need ICU, and the sandbox helper, started
// for every confined program, links those helpers but not ICU.
#include <unicode/uchar.h>

#include "base/utf8.h"

namespace brenvik {

bool is_white_space(char32_t c) {
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

std::string_view trim_white_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t next = begin;
    char32_t c;
    if (!decode_utf8(text, next, c) || !is_white_space(c))
      break;
    begin = next;
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last scalar value.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 &&
           end - start < 4)
      --start;
    size_t next = start;
    char32_t c;
    if (!decode_utf8(text, next, c) || next != end || !is_white_space(c))
      break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace brenvik
