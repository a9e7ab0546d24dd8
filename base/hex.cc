/*
 * Converts bytes to lowercase hex and back; decoding accepts either letter case and refuses any
 * length or character that does not fit.
 */
#include "base/hex.h"

namespace brenvik {

int hex_digit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

std::string to_hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Each byte gives two digits, high nibble first, so 0xA7 gives "a7".
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

bool decode_hex_into(std::string_view text, std::span<uint8_t> out) {
  if (text.size() != out.size() * 2)
    return false;
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hex_digit(text[2 * i]);
    int lo = hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0)
      return false;
    // When a later digit is bad, the bytes before it in `out` have already been written.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

std::optional<std::vector<uint8_t>> from_hex(std::string_view text) {
  // Empty text decodes to an empty vector, not to nothing.
  if (text.size() % 2 != 0)
    return std::nullopt;
  std::vector<uint8_t> out(text.size() / 2);
  if (!decode_hex_into(text, out))
    return std::nullopt;
  return out;
}

}  // namespace brenvik
