/*
 * Decodes and encodes UTF-8 by hand. decode_utf8 reads one scalar value or one maximal ill-formed
 * subpart, always moving pos forward by at least one byte. The validity check, lossy repair,
 * counting and cutting all walk the text with it. append_utf8 encodes one value back, turning
 * surrogates and values past U+10FFFF into U+FFFD.
 */
#include "base/utf8.h"

namespace brenvik {

bool decode_utf8(std::string_view text, size_t& pos, char32_t& out) {
  // The cast makes bytes 0x80 and above compare as unsigned, whatever the signedness of char.
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(pos);
  if (lead < 0x80) {
    out = lead;
    ++pos;
    return true;
  }
  size_t need;
  // This is the range allowed for the first continuation byte. E0 and F0 raise the floor against
  // overlong forms, ED lowers the ceiling against surrogates, and F4 lowers it against values past
  // U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t c;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    c = lead & 0x0F;
    if (lead == 0xE0)
      lo = 0xA0;
    if (lead == 0xED)
      hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    c = lead & 0x07;
    if (lead == 0xF0)
      lo = 0x90;
    if (lead == 0xF4)
      hi = 0x8F;
  } else {
    // C0, C1 and F5 to FF never start a sequence, so the lone byte is one subpart.
    ++pos;
    out = kReplacementChar;
    return false;
  }
  size_t i = pos + 1;
  for (size_t k = 0; k < need; ++k, ++i) {
    if (i >= text.size()) {
      pos = i;
      out = kReplacementChar;
      return false;
    }
    unsigned char b = byte(i);
    unsigned char min = k == 0 ? lo : 0x80;
    unsigned char max = k == 0 ? hi : 0xBF;
    // pos stops before the offending byte, so that byte starts the next subpart. For ED A0 80 the
    // ceiling is 9F and A0 fails, so ED alone is replaced; A0 and 80 then each fail as leads,
    // giving three replacements.
    if (b < min || b > max) {
      pos = i;
      out = kReplacementChar;
      return false;
    }
    c = (c << 6) | (b & 0x3F);
  }
  pos = i;
  out = c;
  return true;
}

void append_utf8(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)
    c = kReplacementChar;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_valid_utf8(std::string_view text) {
  size_t pos = 0;
  char32_t c;
  while (pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    if (!decode_utf8(text, pos, c))
      return false;
  }
  return true;
}

std::string to_valid_utf8(std::string_view text) {
  if (is_valid_utf8(text))
    return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  size_t pos = 0;
  char32_t c;
  while (pos < text.size()) {
    size_t start = pos;
    if (decode_utf8(text, pos, c)) {
      // A well-formed sequence is copied as its original bytes rather than re-encoded.
      out.append(text.substr(start, pos - start));
    } else {
      append_utf8(out, kReplacementChar);
    }
  }
  return out;
}

size_t count_scalars(std::string_view text) {
  size_t pos = 0, n = 0;
  char32_t c;
  while (pos < text.size()) {
    // The result is ignored, so each ill-formed subpart still counts as one value.
    decode_utf8(text, pos, c);
    ++n;
  }
  return n;
}

std::string_view cut_scalars(std::string_view text, size_t n) {
  size_t pos = 0;
  char32_t c;
  for (size_t k = 0; k < n && pos < text.size(); ++k)
    decode_utf8(text, pos, c);
  return text.substr(0, pos);
}

}  // namespace brenvik
