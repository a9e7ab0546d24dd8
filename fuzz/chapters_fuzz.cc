// Chapters over any text, for each kind: the chapters together hold every visible character of
// the text in order; each is non-empty, trimmed and at most the chapter limit long.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/utf8.h"
#include "core/documents/chapters.h"
#include "core/documents/document.h"
#include "core/documents/text_measures.h"

namespace {

std::string visible_of(std::string_view text) {
  std::string out;
  for (size_t pos = 0; pos < text.size();) {
    size_t start = pos;
    if (!brenvik::is_text_space(brenvik::next_char(text, pos)))
      out.append(text.substr(start, pos - start));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using brenvik::DocumentKind;
  if (size == 0)
    return 0;
  auto kind = static_cast<DocumentKind>(data[0] % 6);
  std::string raw =
      brenvik::to_valid_utf8(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  // Long inputs exercise the splitting without a huge corpus.
  if (!raw.empty() && raw[0] == '!')
    raw = raw.substr(1) + std::string(61000, 'x') + raw;
  std::string text = brenvik::clean_document_lines(raw);
  if (text.empty())
    return 0;
  auto split = brenvik::split_into_chapters(text, kind);
  if (split.chapters.empty())
    brenvik::fatal("no chapter from a non-empty text");
  std::string together;
  for (const auto& chapter : split.chapters) {
    if (chapter.text.empty() || chapter.title.empty())
      brenvik::fatal("an empty chapter or title");
    if (brenvik::trim_text(chapter.text) != chapter.text)
      brenvik::fatal("a chapter is not trimmed");
    if (brenvik::count_chars(chapter.text) > brenvik::kMaxChapterChars)
      brenvik::fatal("a chapter is longer than the limit");
    together += visible_of(chapter.text);
  }
  if (together != visible_of(text))
    brenvik::fatal("the chapters lost, added or reordered visible characters");
  return 0;
}
