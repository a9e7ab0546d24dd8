/*
 * Case-insensitive line search: text is lower-cased through a byte table when it is all ASCII, or
 * else repaired as UTF-8 and lowered with ICU's root locale. find_lines lowers the data once,
 * finds each hit with memmem in the lowered copy, and walks the lowered and original texts in step
 * to give each hit its line number and original line.
 */
#include "core/tools/text_search.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>
#include <cstring>

#include "base/utf8.h"

namespace brenvik::tools {

namespace {

// Only 'A' to 'Z' change, by 32: 'Q' (81) becomes 'q' (113); every other byte, non-ASCII ones
// included, maps to itself.
constexpr std::array<char, 256> make_ascii_lower() {
  std::array<char, 256> table{};
  for (int i = 0; i < 256; ++i)
    table[static_cast<size_t>(i)] = static_cast<char>(i >= 'A' && i <= 'Z' ? i + 32 : i);
  return table;
}
constexpr std::array<char, 256> kAsciiLower = make_ascii_lower();

// The ASCII lower case of the text; false when a byte is not ASCII (the copy is then unusable).
bool ascii_lower(std::string_view text, std::string& out) {
  out.resize(text.size());
  unsigned char high = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    // OR-ing every byte leaves the high bit set when any single byte is 0x80 or above.
    high |= byte;
    out[i] = kAsciiLower[byte];
  }
  return high < 0x80;
}

size_t line_end(std::string_view text, size_t from) {
  // At from == size the search covers zero bytes and the end of the text is returned.
  const void* found = std::memchr(text.data() + from, '\n', text.size() - from);
  return found == nullptr ? text.size()
                          : static_cast<size_t>(static_cast<const char*>(found) - text.data());
}

}  // namespace

std::string lower_text(std::string_view text) {
  std::string out;
  if (ascii_lower(text, out))
    return out;
  // Cleared because toUTF8String appends to the string.
  out.clear();
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

void find_lines(std::string_view data, std::string_view lowered_query,
                const std::function<bool(size_t, std::string_view)>& on_match) {
  std::string scratch;
  find_lines(data, lowered_query, on_match, scratch);
}

void find_lines(std::string_view data, std::string_view lowered_query,
                const std::function<bool(size_t, std::string_view)>& on_match,
                std::string& lowered) {
  // A hit must lie within one line, so a query holding a line feed can never match; an empty one
  // would match every position.
  if (lowered_query.empty() || lowered_query.find('\n') != std::string_view::npos)
    return;
  std::string decoded;
  std::string_view original = data;
  if (!ascii_lower(data, lowered)) {
    decoded = to_valid_utf8(data);
    original = decoded;
    lowered = lower_text(decoded);
  }
  // Lower-casing keeps every line feed, so the n-th line of both texts is the same line; the
  // two texts are walked side by side, line by line, only up to each hit.
  std::string_view low = lowered;
  size_t low_line = 0;
  size_t line = 0;
  size_t number = 1;
  size_t from = 0;
  // After a last line with no line feed, from becomes size + 1 and the loop ends.
  while (from <= low.size()) {
    const void* hit =
        ::memmem(low.data() + from, low.size() - from, lowered_query.data(), lowered_query.size());
    if (hit == nullptr)
      return;
    const size_t at = static_cast<size_t>(static_cast<const char*>(hit) - low.data());
    for (size_t end = line_end(low, low_line); end < at; end = line_end(low, low_line)) {
      low_line = end + 1;
      line = line_end(original, line) + 1;
      ++number;
    }
    const size_t end = line_end(original, line);
    if (!on_match(number, original.substr(line, end - line)))
      return;
    // Resuming after the hit's line reports a line once, however many hits it holds.
    low_line = line_end(low, low_line) + 1;
    line = end + 1;
    ++number;
    from = low_line;
  }
}

}  // namespace brenvik::tools
