#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brenvik {

// The value of one hex digit of either letter case; -1 for any other character.
int hex_digit(char c);

// Lowercase hex, high nibble first.
std::string to_hex(std::span<const uint8_t> bytes);

// Decodes hex of either letter case; nothing for an odd length or a non-hex character.
std::optional<std::vector<uint8_t>> from_hex(std::string_view text);

// Decodes exactly out.size() bytes; false when the text is not that many pairs of hex digits.
bool decode_hex_into(std::string_view text, std::span<uint8_t> out);

template <size_t N>
std::optional<std::array<uint8_t, N>> from_hex_exact(std::string_view text) {
  std::array<uint8_t, N> out{};
  if (!decode_hex_into(text, out))
    return std::nullopt;
  return out;
}

}  // namespace brenvik
