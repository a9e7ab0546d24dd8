/*
 * Finds chapter headings in document text and turns the sections between them into titled chapters
 * of bounded size. split_into_chapters neutralises "#" lines for text and PDF, marks fenced code
 * with code_fence_flags so headings inside it are ignored, and collects titles from markdown_title
 * and chapter_word_title. The sections then get an optional introduction, are merged when thin and
 * are cut by split_oversized, which uses Packer to group paragraphs, lines or slices of a line up
 * to kMaxChapterChars characters. Sizes come from count_chars and count_visible_chars.
 */
#include "core/documents/chapters.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <array>

#include "core/documents/text_measures.h"

namespace brenvik {
namespace {

// A heading found while scanning: its index in the line list and the title its section gets.
struct Heading {
  size_t line;
  std::string title;
};

// The text of one span of lines: from the start of `first` to the end of `last`.
std::string_view span_of(std::string_view body, std::string_view first, std::string_view last) {
  // Both views must point into `body`, with `first` not after `last`; the offsets come from
  // pointer differences.
  size_t begin = static_cast<size_t>(first.data() - body.data());
  size_t end = static_cast<size_t>(last.data() - body.data()) + last.size();
  return body.substr(begin, end - begin);
}

std::string to_lower(std::string_view text) {
  std::string out;
  // Lower-cases under the ICU root locale, so the result does not depend on the user's locale.
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

bool is_alphanumeric(char32_t c) {
  // Counts as part of a chapter number: any alphabetic character or any character with a numeric
  // type.
  auto u = static_cast<UChar32>(c);
  return u_hasBinaryProperty(u, UCHAR_ALPHABETIC) ||
         u_getIntPropertyValue(u, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// True for a run of ASCII digits of any length, or for at most eight letters drawn from c, d, i,
// l, m, v and x (the text is already lower-cased); the letters are not checked as a valid numeral.
// Examples: "12" and "iv" pass, "4a" and a nine-letter run do not.
bool is_chapter_number(std::string_view number) {
  bool digits = true;
  bool roman = number.size() <= 8;
  for (char c : number) {
    digits = digits && c >= '0' && c <= '9';
    roman = roman && std::string_view("cdilmvx").find(c) != std::string_view::npos;
  }
  return digits || roman;
}

// "Chapter 4", "CAPÍTULO IV.", "Part 7 - Notes": the trimmed line when it names a chapter.
std::optional<std::string> chapter_word_title(std::string_view line) {
  static constexpr std::array<std::string_view, 5> kWords = {"chapter", "capítulo", "capitulo",
                                                             "parte", "part"};
  std::string_view trimmed = trim_text(line);
  // Lines of 100 characters or more are never chapter lines.
  if (count_chars(trimmed) >= kMaxChapterWordLineChars)
    return std::nullopt;
  // Cheap refusal before lower-casing: no character outside ASCII lower-cases to c or p.
  char first = trimmed.empty() ? '\0' : static_cast<char>(trimmed[0] | 0x20);
  if (first != 'c' && first != 'p')
    return std::nullopt;
  // Only `lower` is examined below; the trimmed original, in its own case, is what gets returned.
  std::string lower = to_lower(trimmed);
  for (std::string_view word : kWords) {
    std::string_view rest(lower);
    if (!rest.starts_with(word))
      continue;
    rest.remove_prefix(word.size());
    size_t gap = 0;
    while (gap < rest.size() && (rest[gap] == ' ' || rest[gap] == '\t'))
      ++gap;
    // The word needs at least one space or tab after it and something after that, so "chapters 4"
    // and a bare "chapter" are refused.
    if (gap == 0 || gap == rest.size())
      continue;
    rest.remove_prefix(gap);
    size_t end = 0;
    // The number runs over alphanumeric characters, one UTF-8 character at a time via next_char.
    while (end < rest.size()) {
      size_t next = end;
      if (!is_alphanumeric(next_char(rest, next)))
        break;
      end = next;
    }
    if (end == 0 || !is_chapter_number(rest.substr(0, end)))
      continue;
    std::string_view after = trim_text_start(rest.substr(end));
    // After the number the line must end or go on with a hyphen, full stop, colon, en dash or em
    // dash. Example: "Part 7 - Notes" gives number "7" and rest "- notes", so it is a title;
    // "Chapter 4 begins" is not.
    if (after.empty() || after[0] == '-' || after[0] == '.' || after[0] == ':' ||
        after.starts_with("\u2013") || after.starts_with("\u2014"))
      return std::string(trimmed);
  }
  return std::nullopt;
}

// A "# " or "## " line with a title.
std::optional<std::string> markdown_title(std::string_view line, bool& level_one) {
  std::string_view rest;
  if (line.starts_with("## ")) {
    rest = line.substr(3);
    level_one = false;
  } else if (line.starts_with("# ")) {
    rest = line.substr(2);
    level_one = true;
  } else {
    return std::nullopt;
  }
  rest = trim_text(rest);
  // Closing hashes are stripped, so "# Title ##" gives "Title" and "# C#" gives "C"; "### " lines
  // match neither prefix and are not headings.
  while (!rest.empty() && rest.back() == '#')
    rest.remove_suffix(1);
  rest = trim_text(rest);
  if (rest.empty())
    return std::nullopt;
  return std::string(rest);
}

// Packs texts in order into groups joined by `separator`, each at most kMaxChapterChars
// characters when its members are. Counts run alongside, so packing stays linear.
class Packer {
 public:
  explicit Packer(std::string_view separator) : m_separator(separator) {}

  void add(std::string_view text, size_t chars) {
    // A group is closed only when it already holds text, so a single text over the limit still
    // forms a group of its own. Separator bytes count as characters, which holds for the ASCII
    // separators used here.
    if (!m_current.empty() && m_chars + chars + m_separator.size() > kMaxChapterChars)
      flush();
    if (!m_current.empty()) {
      m_current += m_separator;
      m_chars += m_separator.size();
    }
    m_current += text;
    m_chars += chars;
  }

  std::vector<std::string> finish() {
    if (!m_current.empty())
      flush();
    return std::move(m_groups);
  }

 private:
  void flush() {
    m_groups.push_back(std::move(m_current));
    m_current.clear();
    m_chars = 0;
  }

  std::string_view m_separator;
  std::string m_current;
  size_t m_chars = 0;
  std::vector<std::string> m_groups;
};

// Cuts a paragraph longer than the limit at its lines, and lines at the limit.
void add_long_paragraph(std::string_view paragraph, Packer& parts) {
  Packer pieces("\n");
  for (std::string_view line : split_lines(paragraph)) {
    size_t pos = 0;
    while (pos < line.size()) {
      size_t start = pos;
      size_t chars = 0;
      // Each slice takes up to kMaxChapterChars characters; an empty line adds no piece.
      while (pos < line.size() && chars < kMaxChapterChars) {
        next_char(line, pos);
        ++chars;
      }
      // Slices are packed back together with line feeds while they fit.
      pieces.add(line.substr(start, pos - start), chars);
    }
  }
  // The packed pieces enter the outer packer as texts of their own.
  for (const std::string& piece : pieces.finish())
    parts.add(piece, count_chars(piece));
}

}  // namespace

std::vector<bool> code_fence_flags(const std::vector<std::string_view>& lines) {
  std::vector<bool> flags;
  flags.reserve(lines.size());
  // The marker of the open fence, or 0 outside any block.
  char open = 0;
  for (std::string_view line : lines) {
    std::string_view stripped = trim_text_start(line);
    char marker = 0;
    if (stripped.starts_with("```"))
      marker = '`';
    else if (stripped.starts_with("~~~"))
      marker = '~';
    if (marker == 0) {
      flags.push_back(open != 0);
      continue;
    }
    // A fence of the other marker inside an open block neither opens nor closes one, yet it is
    // still flagged.
    if (open == 0)
      open = marker;
    else if (open == marker)
      open = 0;
    flags.push_back(true);
  }
  return flags;
}

std::vector<std::string> split_oversized(std::string_view text) {
  text = trim_text(text);
  // Short text comes back at once as one trimmed part.
  if (count_chars(text) <= kMaxChapterChars)
    return {std::string(text)};

  std::vector<std::string_view> lines = split_lines(text);
  std::vector<bool> flags = code_fence_flags(lines);
  Packer parts("\n\n");
  auto add_paragraph = [&](size_t first, size_t last) {
    std::string_view paragraph = span_of(text, lines[first], lines[last]);
    size_t chars = count_chars(paragraph);
    if (chars <= kMaxChapterChars)
      parts.add(paragraph, chars);
    else
      add_long_paragraph(paragraph, parts);
  };
  std::optional<size_t> start;
  for (size_t i = 0; i < lines.size(); ++i) {
    // Paragraphs are runs of non-blank lines; a blank line inside a fenced block does not end one.
    if (flags[i] || !is_blank(lines[i])) {
      if (!start)
        start = i;
      continue;
    }
    if (start)
      add_paragraph(*start, i - 1);
    start.reset();
  }
  if (start)
    add_paragraph(*start, lines.size() - 1);

  std::vector<std::string> result;
  // Parts are trimmed, and any that trim to nothing are dropped.
  for (std::string& part : parts.finish()) {
    std::string_view trimmed = trim_text(part);
    if (!trimmed.empty())
      result.emplace_back(trimmed);
  }
  return result;
}

ChapterSplit split_into_chapters(std::string_view text, DocumentKind kind) {
  ChapterSplit split;

  // Plain text and PDF text have no Markdown: a "#" line there is never a heading.
  std::string neutral;
  std::string_view body = text;
  if (kind == DocumentKind::text || kind == DocumentKind::pdf) {
    neutral.reserve(text.size());
    bool first = true;
    for (std::string_view line : split_lines(text)) {
      if (!first)
        neutral += '\n';
      first = false;
      // A leading space stops markdown_title from matching while chapter_word_title, which trims,
      // still sees the line; for these kinds heading_title is therefore never set.
      if (line.starts_with('#'))
        neutral += ' ';
      neutral += line;
    }
    body = neutral;
  }

  std::vector<std::string_view> lines = split_lines(body);
  std::vector<bool> flags = code_fence_flags(lines);
  std::vector<Heading> headings;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (flags[i])
      continue;
    bool level_one = false;
    if (auto title = markdown_title(lines[i], level_one)) {
      if (level_one && !split.heading_title)
        split.heading_title = *title;
      headings.push_back({i, std::move(*title)});
      continue;
    }
    // Chapter-word lines count only at the start of the text or after a blank line; Markdown
    // headings need no blank line before them.
    if (i == 0 || is_blank(lines[i - 1]))
      if (auto title = chapter_word_title(lines[i]))
        headings.push_back({i, std::move(*title)});
  }

  // No heading at all: the text is only cut by size, into parts titled "Part 1", "Part 2" and so
  // on.
  if (headings.empty()) {
    std::vector<std::string> parts = split_oversized(body);
    for (size_t n = 0; n < parts.size(); ++n)
      split.chapters.push_back({"Part " + std::to_string(n + 1), std::move(parts[n])});
    return split;
  }

  std::vector<DocumentChapter> sections;
  std::string_view opening;
  if (headings[0].line > 0)
    opening = trim_text(span_of(body, lines[0], lines[headings[0].line - 1]));
  // An opening of at least kMinIntroductionVisible visible characters becomes its own
  // "Introduction"; a shorter, non-empty one is put in front of the first section instead.
  bool opening_alone = count_visible_chars(opening) >= kMinIntroductionVisible;
  if (opening_alone)
    sections.push_back({"Introduction", std::string(opening)});
  for (size_t h = 0; h < headings.size(); ++h) {
    // Each section runs from its heading line to the line before the next heading, or to the end.
    size_t last = h + 1 < headings.size() ? headings[h + 1].line - 1 : lines.size() - 1;
    std::string_view section = trim_text(span_of(body, lines[headings[h].line], lines[last]));
    std::string section_text;
    if (h == 0 && !opening_alone && !opening.empty()) {
      section_text.append(opening);
      section_text += "\n\n";
    }
    section_text += section;
    sections.push_back({std::move(headings[h].title), std::move(section_text)});
  }

  // Thin sections fold into the next one; their titles go.
  std::vector<DocumentChapter> kept;
  std::string carried;
  size_t carried_visible = 0;
  for (DocumentChapter& section : sections) {
    // Visible counts include what was carried, so a run of thin sections accumulates until the
    // total reaches kMinSectionVisible, and the merged text takes the title of the section where
    // that happens. Example: A with 50 and B with 300 visible characters give one chapter titled B
    // holding A's text, a blank line and B's text.
    size_t visible = count_visible_chars(section.text) + carried_visible;
    if (!carried.empty()) {
      carried += "\n\n";
      carried += section.text;
      section.text = std::move(carried);
      carried.clear();
    }
    carried_visible = 0;
    if (visible >= kMinSectionVisible) {
      kept.push_back(std::move(section));
    } else {
      carried = std::move(section.text);
      carried_visible = visible;
    }
  }
  // Text still carried at the end joins the last kept chapter; when nothing was kept no section
  // was moved, so sections[0].title is intact and names the single chapter.
  if (!carried.empty()) {
    if (kept.empty()) {
      kept.push_back({sections[0].title, std::move(carried)});
    } else {
      kept.back().text += "\n\n";
      kept.back().text += carried;
    }
  }

  for (DocumentChapter& chapter : kept) {
    std::vector<std::string> parts = split_oversized(chapter.text);
    if (parts.size() <= 1) {
      // There are no parts only when the text trims to nothing.
      chapter.text = parts.empty() ? std::string() : std::move(parts[0]);
      split.chapters.push_back(std::move(chapter));
      continue;
    }
    for (size_t n = 0; n < parts.size(); ++n) {
      // The first part keeps the bare title; later ones get " (part 2)", " (part 3)" and so on.
      std::string title =
          n == 0 ? chapter.title : chapter.title + " (part " + std::to_string(n + 1) + ")";
      split.chapters.push_back({std::move(title), std::move(parts[n])});
    }
  }
  return split;
}

}  // namespace brenvik
