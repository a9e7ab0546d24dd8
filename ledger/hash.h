#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace brenvik {

using Digest = std::array<uint8_t, 32>;

// SHA-256 over the concatenation of the parts, streamed through one state: no length or
// separator is added, so ["ab","c"] and ["abc"] give the same digest.
Digest hash_parts(std::span<const std::string_view> parts);
Digest hash_parts(std::initializer_list<std::string_view> parts);

// SHA-256 of the bytes as 64 lowercase hex digits.
std::string hash_hex(std::string_view bytes);

inline std::string_view as_bytes_view(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace brenvik
