#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brenvik {

// Standard base64 (alphabet "A-Z a-z 0-9 + /") with "=" padding to a multiple of four.
std::string to_base64(std::string_view bytes);

// Decodes standard base64 strictly: the length is a multiple of four, every character is of the
// alphabet, "=" appears only as the last one or two characters, and the bits that padding drops
// are zero, so that every byte sequence has exactly one accepted text. White space, the URL-safe
// alphabet and missing padding are refused. Nothing for any text that breaks a rule.
std::optional<std::string> from_base64(std::string_view text);

}  // namespace brenvik
