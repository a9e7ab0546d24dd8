#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brenvik {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the scalar value at `pos`, moving `pos` past it. On an ill-formed sequence it moves
// past the maximal ill-formed subpart (at least one byte) and returns false.
bool decode_utf8(std::string_view text, size_t& pos, char32_t& out);

// Appends the UTF-8 form of a scalar value (a surrogate or a value past U+10FFFF becomes U+FFFD).
void append_utf8(std::string& out, char32_t c);

bool is_valid_utf8(std::string_view text);

// The text with every ill-formed subpart replaced by U+FFFD (the WHATWG "lossy" decoding).
std::string to_valid_utf8(std::string_view text);

// Number of Unicode scalar values in valid UTF-8 (an ill-formed subpart counts as one).
size_t count_scalars(std::string_view text);

// The first `n` scalar values of the text, never cut inside one.
std::string_view cut_scalars(std::string_view text, size_t n);

// The text without Unicode White_Space at either end.
std::string_view trim_white_space(std::string_view text);

bool is_white_space(char32_t c);

}  // namespace brenvik
