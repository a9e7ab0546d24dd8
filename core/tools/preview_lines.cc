/*
 * Cuts text down to a bounded number of lines for approval displays.
 */
#include "core/tools/preview_lines.h"

namespace brenvik::tools {

std::string preview_lines(std::string_view text, size_t limit) {
  std::string out;
  size_t lines = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? end : end - at);
    at = end == std::string_view::npos ? text.size() : end + 1;
    if (line.ends_with('\r') && end != std::string_view::npos)
      line.remove_suffix(1);
    // This check runs only when another line exists, so text of exactly limit lines gets no
    // marker. For example, "a\r\nb\nc" with limit 2 gives "a\nb\n…".
    if (lines == limit) {
      out += "\n\u2026";
      break;
    }
    if (lines > 0)
      out += '\n';
    out += line;
    ++lines;
  }
  return out;
}

}  // namespace brenvik::tools
