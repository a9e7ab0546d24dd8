/*
 * Encodes bytes as standard base64 and decodes it strictly, using one alphabet and a reverse table
 * built from it at compile time. Encoding packs each three bytes into a 24-bit group and emits
 * four 6-bit indices, padding a one- or two-byte tail with "=".
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace brenvik {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of each byte in the alphabet; -1 for every other byte.
constexpr std::array<int8_t, 256> kValues = [] {
  std::array<int8_t, 256> values{};
  // Starting from -1 means '=' and every byte outside the alphabet stay invalid, so decoding
  // refuses them.
  values.fill(-1);
  for (size_t i = 0; i < kAlphabet.size(); ++i)
    values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return values;
}();

}  // namespace

std::string to_base64(std::string_view bytes) {
  std::string out;
  // Each started group of three bytes gives four characters, e.g. 4 bytes give (4+2)/3*4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                     static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                     static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[group >> 18];
    out += kAlphabet[(group >> 12) & 63];
    out += kAlphabet[(group >> 6) & 63];
    out += kAlphabet[group & 63];
  }
  size_t rest = bytes.size() - i;
  // For a tail of "M" (0x4D) the group is 0x4D0000, giving indices 19 and 16, so "TQ==".
  if (rest > 0) {
    uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2)
      group |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kAlphabet[group >> 18];
    out += kAlphabet[(group >> 12) & 63];
    out += rest == 2 ? kAlphabet[(group >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> from_base64(std::string_view text) {
  if (text.size() % 4 != 0)
    return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    size_t pad = 0;
    if (last)
      pad = text[i + 3] != '=' ? 0 : text[i + 2] != '=' ? 1 : 2;
    uint32_t group = 0;
    for (size_t j = 0; j < 4 - pad; ++j) {
      int8_t value = kValues[static_cast<unsigned char>(text[i + j])];
      if (value < 0)
        return std::nullopt;
      group = group << 6 | static_cast<uint32_t>(value);
    }
    // Shifting aligns a short group to 24 bits: "TQ==" gives (19<<6|16)<<12 = 0x4D0000, whose low
    // 16 bits must be zero.
    group <<= 6 * pad;
    // The bits that no output byte carries must be zero.
    if ((pad == 1 && (group & 0xff) != 0) || (pad == 2 && (group & 0xffff) != 0))
      return std::nullopt;
    out += static_cast<char>(group >> 16);
    if (pad < 2)
      out += static_cast<char>((group >> 8) & 0xff);
    if (pad < 1)
      out += static_cast<char>(group & 0xff);
  }
  return out;
}

}  // namespace brenvik
