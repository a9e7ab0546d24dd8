#pragma once

// Forgiving scanners that turn HTML into plain, Markdown-flavoured text: blocks become blank
// lines, headings "#" marks, list items dashes, table cells " | ", preformatted blocks fenced
// blocks. No tree is built and nothing fails: malformed markup is read as far as it goes. Each
// scan is one pass over the text.

#include <optional>
#include <string>
#include <string_view>

namespace brenvik {

// The text of the page; not trimmed.
std::string html_to_text(std::string_view html);

// The text of the first title element, references decoded and whitespace collapsed; nothing
// when there is none or it is empty.
std::optional<std::string> html_title(std::string_view html);

// Character references ("&amp;", "&#169;", "&#xA9;" and a few names) decoded once; anything
// that is not a known reference stays as written.
std::string decode_entities(std::string_view text);

// The position of the ">" that ends a tag whose "<" stands just before `from`, quotes
// respected; npos when there is none.
size_t find_tag_end(std::string_view text, size_t from);

}  // namespace brenvik
