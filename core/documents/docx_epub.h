#pragma once

// The two ZIP-based formats. DOCX becomes Markdown-flavoured text ("#" headings from paragraph
// styles, " | " table rows); EPUB pages are read in the order of the package's spine (file-name
// order when the package cannot be used) and converted as HTML.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/documents/zip_archive.h"

namespace brenvik {

struct ReaderText {
  std::string text;
  std::optional<std::string> title;
};

// `allowance` is what the whole document may decompress; only tests and fuzzers lower it.
Result<ReaderText> read_docx(std::string_view bytes, uint64_t allowance = kArchiveAllowance);
Result<ReaderText> read_epub(std::string_view bytes, std::vector<std::string>& notes,
                             uint64_t allowance = kArchiveAllowance);

// The heading level of a paragraph style: "Title" 1, "Heading 1" to "Heading6" their number;
// nothing otherwise.
std::optional<int> docx_heading_level(std::string_view style);

// The archive path that a package href names, relative to the package's folder.
std::string resolve_href(std::string_view folder, std::string_view href);

}  // namespace brenvik
