#pragma once

#include <string>
#include <string_view>

namespace brenvik::speech {

// The most characters read aloud at once.
inline constexpr size_t kSpeakableMaxChars = 3000;

// The words of a markdown answer worth reading aloud, on one line: code fences, table rows,
// heading and list marks, emphasis marks and bare web addresses are left out. Longer texts are
// cut to kSpeakableMaxChars characters, at the last sentence end when that keeps over half.
std::string speakable_text(std::string_view markdown);

}  // namespace brenvik::speech
