/*
 * Unit tests for chapter splitting and its text measures. They check whitespace-aware character
 * counts, code-fence tracking, and how split_into_chapters treats Markdown headings, "Chapter N"
 * lines and hash lines in each document kind. They also check how it folds thin sections, sets
 * apart a long opening and cuts large chapters into numbered parts. split_oversized is tested
 * last, for cuts between paragraphs and lines and inside long lines. Bodies are built with
 * visible() so that their visible-character counts are known exactly.
 */
#include "core/documents/chapters.h"

#include <gtest/gtest.h>

#include "core/documents/text_measures.h"

namespace brenvik {
namespace {

std::vector<std::string> titles(const ChapterSplit& split) {
  std::vector<std::string> out;
  for (const auto& chapter : split.chapters)
    out.push_back(chapter.title);
  return out;
}

// Gives n letters with a space before every tenth after the first, so the visible count is exactly
// n. For example, visible(25) is "aaaaaaaaaa aaaaaaaaaa aaaaa": 25 visible characters in 27 bytes.
std::string visible(size_t n, char letter = 'a') {
  std::string text;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0 && i % 10 == 0)
      text += ' ';
    text += letter;
  }
  return text;
}

TEST(TextMeasures, CountsCollapsesAndTrimsUnicodeWhitespace) {
  // Only a, b, c and é count. The no-break space, the ideographic space and the line separator are
  // all whitespace.
  EXPECT_EQ(count_visible_chars(" a\u00A0b\u3000c\u2028\u00e9 "), 4u);
  EXPECT_EQ(collapse_whitespace("  Hello \n\t World\u2003! "), "Hello World !");
  EXPECT_EQ(collapse_whitespace(" \u0085\u205F "), "");
  EXPECT_EQ(trim_text("\u3000 x y\u00A0\n"), "x y");
  // Code points, not bytes: one ASCII, one 2-byte, one 3-byte and one 4-byte character give 4.
  EXPECT_EQ(count_chars("a\u00e9\u4e2d\U0001F600"), 4u);
}

TEST(CodeFenceFlags, MarkersOpenAndCloseOnlyTheirOwnKind) {
  std::vector<std::string_view> lines = {"text", "```c",   "## not", "~~~", "still", "```",
                                         "out",  "  ~~~~", "in",     "~~~", "``",    "after"};
  // Trace: "```c" opens a fence, and "~~~" inside it does not close it; "```" closes it and is
  // itself flagged. The indented "  ~~~~" opens a tilde fence that the next "~~~" closes. "``" has
  // only two backticks and is no marker.
  std::vector<bool> expected = {false, true, true, true, true,  true,
                                false, true, true, true, false, false};
  EXPECT_EQ(code_fence_flags(lines), expected);
}

TEST(Chapters, MarkdownHeadingsGiveTitlesAndTheFirstLevelOneTitlesTheDocument) {
  std::string text = "# Guide\n\n" + visible(300) + "\n\n## Second\n\n" + visible(250);
  auto split = split_into_chapters(text, DocumentKind::markdown);
  EXPECT_EQ(split.heading_title, "Guide");
  ASSERT_EQ(titles(split), (std::vector<std::string>{"Guide", "Second"}));
  EXPECT_TRUE(split.chapters[0].text.starts_with("# Guide\n\n"));
  EXPECT_TRUE(split.chapters[1].text.starts_with("## Second"));
}

TEST(Chapters, LinesThatAreNoHeadings) {
  std::string body = visible(300);
  std::string text = "# Top\n\n" + body +
                     "\n\n### Three\n\n#Word\n\n```\n## Fenced\n~~~\n## Still\n```\n\n" + body;
  auto split = split_into_chapters(text, DocumentKind::markdown);
  // Only "Top" is expected. "### Three" starts no chapter, "#Word" lacks the space, and both "## "
  // lines sit inside the backtick fence, which "~~~" does not close.
  EXPECT_EQ(titles(split), std::vector<std::string>{"Top"});
  // "# " titles lose trailing hashes; a heading of hashes only is no heading.
  auto trailing = split_into_chapters("## Title ##\n\n" + body + "\n\n## ##\n\n" + body,
                                      DocumentKind::markdown);
  EXPECT_EQ(titles(trailing), std::vector<std::string>{"Title"});
}

TEST(Chapters, ChapterWordLines) {
  struct Case {
    std::string line;
    bool heading;
  };
  std::vector<Case> cases = {
      {"Chapter 1", true},
      {"CHAPTER IV.", true},
      {"Chapter 12: The Return", true},
      {"Capítulo 3 — El fin", true},
      {"CAPÍTULO 3", true},
      {"Capitulo 9", true},
      {"Parte II", true},
      {"Part 7 - Notes", true},
      {"Part 7 – Notes", true},
      {"Chapter mix", true},
      {"\tChapter 2  ", true},
      {"Chapter One", false},
      {"Chapter 1 The Return", false},
      {"Chapter12", false},
      {"Chapter ivxlcdmiv", false},
      {"Chapter 1a", false},
      {"Chapter", false},
      {"Chapter 1 " + std::string(95, '-'), false},
  };
  std::string body = visible(250);
  // Each line comes after a blank line and before a body of 250 visible characters. It counts as a
  // heading when some chapter title equals the line trimmed. The 105-character dash case shows
  // that a long line is refused even though its start matches.
  for (const auto& c : cases) {
    std::string text = "Opening words.\n\n" + c.line + "\n" + body;
    auto split = split_into_chapters(text, DocumentKind::text);
    bool found = false;
    for (const auto& chapter : split.chapters)
      found = found || chapter.title == std::string(trim_text(c.line));
    EXPECT_EQ(found, c.heading) << c.line;
    EXPECT_FALSE(split.heading_title) << c.line;
  }
  // Directly below a line of text it is no heading.
  auto below = split_into_chapters("Some text\nChapter 1\n" + body, DocumentKind::text);
  // With no blank line above, "Chapter 1" stays text, and the only title is the fallback "Part 1".
  EXPECT_EQ(titles(below), std::vector<std::string>{"Part 1"});
  // The first line may be one.
  auto first = split_into_chapters("Chapter 1\n" + body, DocumentKind::text);
  EXPECT_EQ(titles(first), std::vector<std::string>{"Chapter 1"});
}

TEST(Chapters, HashLinesAreTextInPlainTextAndPdf) {
  std::string text = "# Notes\n\n" + visible(300);
  for (DocumentKind kind : {DocumentKind::text, DocumentKind::pdf}) {
    auto split = split_into_chapters(text, kind);
    EXPECT_FALSE(split.heading_title);
    ASSERT_EQ(titles(split), std::vector<std::string>{"Part 1"});
    EXPECT_TRUE(split.chapters[0].text.starts_with("# Notes"));  // the added space is trimmed
  }
  auto inner = split_into_chapters("words\n# Notes\nmore", DocumentKind::text);
  // A hash line inside plain text gains a leading space. At the very start that space is trimmed
  // again, as the check above shows.
  EXPECT_EQ(inner.chapters[0].text, "words\n # Notes\nmore");
  auto md = split_into_chapters(text, DocumentKind::markdown);
  EXPECT_EQ(md.heading_title, "Notes");
}

TEST(Chapters, TextWithoutHeadingsIsCutIntoParts) {
  // Even 50 visible characters give one part; short text is not refused here.
  auto small = split_into_chapters(visible(50), DocumentKind::text);
  ASSERT_EQ(titles(small), std::vector<std::string>{"Part 1"});

  std::string text;
  // This builds 130 paragraphs of 1,000 characters joined by blank lines, 130,258 characters in
  // all. That is more than two chapters' worth, so three parts are expected.
  for (int i = 0; i < 130; ++i)
    text += (i ? "\n\n" : "") + std::string(1000, 'x');
  auto split = split_into_chapters(text, DocumentKind::text);
  ASSERT_EQ(titles(split), (std::vector<std::string>{"Part 1", "Part 2", "Part 3"}));
  for (const auto& chapter : split.chapters)
    EXPECT_LE(count_chars(chapter.text), kMaxChapterChars);
}

TEST(Chapters, OpeningBeforeTheFirstHeading) {
  std::string body = visible(250);
  // The opening stands alone as "Introduction" only above 400 visible characters. At 300 or 400 it
  // joins the first chapter.
  auto joined =
      split_into_chapters(visible(300, 'o') + "\n\n## First\n" + body, DocumentKind::markdown);
  ASSERT_EQ(titles(joined), std::vector<std::string>{"First"});
  EXPECT_EQ(joined.chapters[0].text, visible(300, 'o') + "\n\n## First\n" + body);

  auto alone =
      split_into_chapters(visible(401, 'o') + "\n\n## First\n" + body, DocumentKind::markdown);
  EXPECT_EQ(titles(alone), (std::vector<std::string>{"Introduction", "First"}));
  auto short_of =
      split_into_chapters(visible(400, 'o') + "\n\n## First\n" + body, DocumentKind::markdown);
  EXPECT_EQ(titles(short_of), std::vector<std::string>{"First"});
}

TEST(Chapters, ThinSectionsFoldIntoTheNextOne) {
  // Visible counts include the heading line "## X" (3 visible characters).
  std::string a = "## A\n" + visible(47);
  std::string b = "## B\n" + visible(297);
  std::string c = "## C\n" + visible(17);
  // Visible counts are A 50, B 300 and C 20. A folds forward into B, and the thin trailing C also
  // ends up in B's chapter.
  auto split = split_into_chapters(a + "\n\n" + b + "\n\n" + c, DocumentKind::markdown);
  ASSERT_EQ(titles(split), std::vector<std::string>{"B"});
  EXPECT_EQ(split.chapters[0].text, a + "\n\n" + b + "\n\n" + c);

  auto thin = split_into_chapters("## One\nx\n\n## Two\ny\n\n## Three\nz", DocumentKind::markdown);
  // When every section is thin, everything becomes one chapter under the first title.
  ASSERT_EQ(titles(thin), std::vector<std::string>{"One"});
  EXPECT_EQ(thin.chapters[0].text, "## One\nx\n\n## Two\ny\n\n## Three\nz");

  // Exactly 200 visible characters stand alone; 199 fold.
  std::string at = "## D\n" + visible(197);
  std::string below = "## E\n" + visible(196);
  // D has 3 + 197 = 200 visible characters and stands alone. E has 3 + 196 = 199 and folds into B.
  auto edge = split_into_chapters(at + "\n\n" + below + "\n\n" + b, DocumentKind::markdown);
  EXPECT_EQ(titles(edge), (std::vector<std::string>{"D", "B"}));
}

TEST(Chapters, LargeChaptersAreSplitIntoNumberedParts) {
  std::string text = "## T\n";
  // This grows the text past 150,000 characters in 500-letter paragraphs, which is enough for
  // three parts named after the heading.
  while (count_chars(text) < 150000)
    text += "\n\n" + visible(500);
  auto split = split_into_chapters(text, DocumentKind::markdown);
  ASSERT_EQ(titles(split), (std::vector<std::string>{"T", "T (part 2)", "T (part 3)"}));
  for (const auto& chapter : split.chapters)
    EXPECT_LE(count_chars(chapter.text), kMaxChapterChars);
}

TEST(SplitOversized, CutsParagraphsLinesAndLongLines) {
  auto one_line = split_oversized(std::string(70000, 'x'));
  // With no newline to cut at, the cut falls at 60,000 characters: 60,000 plus 10,000.
  ASSERT_EQ(one_line.size(), 2u);
  EXPECT_EQ(one_line[0].size(), 60000u);
  EXPECT_EQ(one_line[1].size(), 10000u);

  // Characters, not bytes: 70,000 two-byte letters still cut at 60,000 letters.
  std::string wide;
  for (int i = 0; i < 70000; ++i)
    wide += "\u00e9";
  auto wide_parts = split_oversized(wide);
  ASSERT_EQ(wide_parts.size(), 2u);
  EXPECT_EQ(count_chars(wide_parts[0]), 60000u);

  // A long paragraph of lines is cut between lines.
  std::string lines;
  for (int i = 0; i < 20; ++i)
    lines += (i ? "\n" : "") + std::string(5000, static_cast<char>('a' + i));
  // The lines are 20 of 5,000 letters each, a to t. Eleven lines and their 10 newlines make 55,010
  // bytes, while twelve would pass 60,000, so the second part starts with the twelfth letter, 'l'.
  auto line_parts = split_oversized(lines);
  ASSERT_EQ(line_parts.size(), 2u);
  EXPECT_EQ(line_parts[0].size(), 11u * 5000 + 10);
  EXPECT_EQ(line_parts[1].front(), 'l');

  // Input under the limit comes back as one trimmed part.
  EXPECT_EQ(split_oversized("  short  "), std::vector<std::string>{"short"});
}

}  // namespace
}  // namespace brenvik
