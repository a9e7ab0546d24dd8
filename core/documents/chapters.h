#pragma once

// Cuts the cleaned text of a document into titled chapters: at Markdown headings of levels one
// and two and at short "Chapter 4" / "Capítulo IV" lines outside fenced code; a long opening
// becomes "Introduction", thin sections fold into the next one, and a chapter of more than
// kMaxChapterChars characters is cut into parts.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/documents/document_kind.h"

namespace brenvik {

inline constexpr size_t kMaxChapterChars = 60000;
inline constexpr size_t kMinIntroductionVisible = 401;
inline constexpr size_t kMinSectionVisible = 200;
inline constexpr size_t kMaxChapterWordLineChars = 100;

struct DocumentChapter {
  std::string title;
  std::string text;  // trimmed, never empty

  bool operator==(const DocumentChapter&) const = default;
};

struct ChapterSplit {
  std::vector<DocumentChapter> chapters;
  std::optional<std::string> heading_title;  // the first level-one "# " heading
};

// One flag per line: set when the line lies inside a fenced block (``` or ~~~) or is one of its
// fence lines.
std::vector<bool> code_fence_flags(const std::vector<std::string_view>& lines);

// The trimmed text as parts of at most kMaxChapterChars characters, cut between paragraphs
// where possible, else between lines, else inside a line. Parts are trimmed; none is empty
// unless the text is.
std::vector<std::string> split_oversized(std::string_view text);

// `text` is the cleaned, non-empty text of a document of the given kind.
ChapterSplit split_into_chapters(std::string_view text, DocumentKind kind);

}  // namespace brenvik
