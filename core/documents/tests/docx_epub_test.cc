/*
 * Tests for docx and epub reading, built on archives assembled in memory. For docx they check
 * style-to-heading mapping, runs, breaks, tables and nested tables, hidden field and deleted text,
 * a one-pass bound on deep nesting, and damaged archives. For epub they check href resolution,
 * spine order, package titles, the file-name-order fallback, notes for missing pages, and a memory
 * bound when the package folder is very long. peak_memory and reset_peak_memory measure resident
 * growth through Linux /proc files.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "core/documents/docx_epub.h"
#include "core/documents/tests/test_files.h"

namespace brenvik {
namespace {

using testing::make_docx;
using testing::make_zip;

// Builds one w:p paragraph, with a pStyle only when a style is given, and its text in a preserved
// run.
std::string para(std::string_view style, std::string_view text) {
  std::string xml = "<w:p>";
  if (!style.empty())
    xml += "<w:pPr><w:pStyle w:val=\"" + std::string(style) + "\"/></w:pPr>";
  xml += "<w:r><w:t xml:space=\"preserve\">" + std::string(text) + "</w:t></w:r></w:p>";
  return xml;
}

// A failed read is recorded as a test failure and gives empty text, so the caller's comparison
// also fails.
std::string docx_text(std::string_view body) {
  auto read = read_docx(make_docx(body));
  EXPECT_TRUE(read) << (read ? "" : read.error().message());
  return read ? read->text : std::string();
}

TEST(DocxHeadingLevel, Table) {
  struct Case {
    std::string style;
    std::optional<int> level;
  };
  // Matching ignores letter case, spaces, "+" and the no-break space. Only levels 1 to 6 count,
  // and trailing characters such as "1a" refuse the style.
  std::vector<Case> cases = {
      {"Title", 1},     {"title", 1},     {" T i t l e ", 1}, {"Heading1", 1},
      {"Heading2", 2},  {"Heading 3", 3}, {"heading+4", 4},   {"HEADING 6", 6},
      {"Heading7", {}}, {"Heading", {}},  {"Heading0", {}},   {"Heading1a", {}},
      {"Normal", {}},   {"Subtitle", {}}, {"", {}},           {"Heading\u00A02", 2},
  };
  for (const auto& c : cases)
    EXPECT_EQ(docx_heading_level(c.style), c.level) << c.style;
}

TEST(ReadDocx, ParagraphStylesBecomeHeadingsAndTheFirstTitleTitlesTheDocument) {
  std::string body = para("Title", "The  Book") + para("Title", "Again") + para("Heading2", "Two") +
                     para("Heading 3", "Three") + para("Heading7", "Seven") +
                     para("Heading", "Plain") + para("", "  Body  ");
  auto read = read_docx(make_docx(body));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->title, "The Book");
  // Only the first Title names the document, with its spaces collapsed. Heading7 and a bare
  // "Heading" become plain paragraphs, and every paragraph ends with a blank line.
  EXPECT_EQ(read->text,
            "# The Book\n\n# Again\n\n## Two\n\n### Three\n\nSeven\n\nPlain\n\nBody\n\n");
}

TEST(ReadDocx, BreaksTabsTablesAndTextOutsideRuns) {
  std::string run_break =
      "<w:p><w:r><w:t>a</w:t><w:br/><w:t>b</w:t><w:tab/><w:t>c</w:t></w:r></w:p>";
  EXPECT_EQ(docx_text(run_break), "a\nb\tc\n\n");
  std::string heading_break =
      "<w:p><w:pPr><w:pStyle w:val=\"Heading1\"/></w:pPr><w:r><w:t>a</w:t><w:br/>"
      "<w:t>b</w:t></w:r></w:p>";
  // A break becomes a newline in a body paragraph but a space in a heading.
  EXPECT_EQ(docx_text(heading_break), "# a b\n\n");

  auto cell = [](std::string_view inner) { return "<w:tc>" + std::string(inner) + "</w:tc>"; };
  std::string table = "<w:tbl><w:tr>" + cell(para("", "a")) + cell(para("", "b")) +
                      "</w:tr><w:tr>" + cell(para("", "c") + para("", "d")) +
                      cell("<w:p><w:r><w:t>e</w:t><w:br/><w:t>f</w:t></w:r></w:p>") +
                      "</w:tr></w:tbl>" + para("", "after");
  // Cells are joined by " | " and rows become lines. Paragraphs and breaks inside a cell become
  // spaces, and the table ends with a blank line.
  EXPECT_EQ(docx_text(table), "a | b\nc d | e f\n\nafter\n\n");

  std::string nested = "<w:tbl><w:tr>" +
                       cell(para("", "out") + "<w:tbl><w:tr>" + cell(para("", "x")) +
                            cell(para("", "y")) + "</w:tr></w:tbl>") +
                       "</w:tr></w:tbl>";
  // The inner table's row joins the text of its enclosing cell.
  EXPECT_EQ(docx_text(nested), "out x | y\n\n");

  std::string hidden =
      "<w:p><w:r><w:fldChar/><w:instrText>PAGE</w:instrText><w:delText>gone</w:delText>"
      "<w:t>seen</w:t></w:r></w:p>";
  // Field characters, instruction text and deleted text are dropped; only w:t is kept.
  EXPECT_EQ(docx_text(hidden), "seen\n\n");
}

TEST(ReadDocx, DeeplyNestedTablesAreReadInOnePass) {
  // Each level's line joins its enclosing cell; copying the inner text at every level would
  // make this small file take hours.
  constexpr int kLevels = 400000;
  const std::string inner(20'000'000, 'w');
  std::string body;
  body.reserve(kLevels * 32 + inner.size());
  // The elements carry no "w:" prefix and are still read as rows, cells, paragraphs and text.
  for (int i = 0; i < kLevels; ++i)
    body += "<tr><tc><p><t>x</t></p>";
  body += "<p><t>" + inner + "</t></p>";
  for (int i = 0; i < kLevels; ++i)
    body += "</tc></tr>";
  std::string expected;
  for (int i = 0; i < kLevels; ++i)
    expected += "x ";
  expected += inner + "\n";
  // EXPECT_TRUE keeps a failure from printing two strings of tens of megabytes.
  EXPECT_TRUE(docx_text(body) == expected);
}

TEST(ReadDocx, DamagedFiles) {
  auto not_zip = read_docx("this is not a zip archive");
  ASSERT_FALSE(not_zip);
  EXPECT_EQ(not_zip.error().message(),
            "The file is not a valid docx: it could not be opened as a zip archive.");
  auto missing = read_docx(make_zip({{"word/other.xml", "<x/>"}}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "The file is missing a part it needs (word/document.xml).");
  // With a limit of 10 bytes the expansion check fails. The message still names 200 MB, because
  // its wording does not follow the limit passed.
  auto tight = read_docx(make_docx(para("", "more than ten bytes")), 10);
  ASSERT_FALSE(tight);
  EXPECT_EQ(tight.error().message(),
            "The file expands to more than 200 MB when opened, so it was not read.");
}

TEST(ResolveHref, Table) {
  struct Case {
    std::string folder;
    std::string href;
    std::string path;
  };
  // Hrefs resolve against the folder. ".." climbs and stops at the root, a leading "/" and a "#"
  // fragment are dropped, and invalid escapes stay as written. For example, "100%25%zz%4" decodes
  // only "%25". Decoded bytes that are not valid UTF-8 become U+FFFD.
  std::vector<Case> cases = {
      {"OEBPS", "../Text/Chapter%201.xhtml#top", "Text/Chapter 1.xhtml"},
      {"OEBPS", "text/ch1.xhtml", "OEBPS/text/ch1.xhtml"},
      {"", "./a//b.html", "a/b.html"},
      {"a/b", "../../../x.html", "x.html"},
      {"", "/abs.html", "abs.html"},
      {"", "100%25%zz%4", "100%%zz%4"},
      {"", "%C3%A9t%c3%a9.html", "\u00e9t\u00e9.html"},
      {"", "%FF.html", "\uFFFD.html"},
      {"OEBPS", "#only", "OEBPS"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve_href(c.folder, c.href), c.path) << c.folder << " + " << c.href;
}

// A container whose single rootfile points at package_path.
std::string container(std::string_view package_path) {
  return "<?xml version=\"1.0\"?><container><rootfiles><rootfile full-path=\"" +
         std::string(package_path) +
         "\" media-type=\"application/oebps-package+xml\"/></rootfiles></container>";
}

// The default title has extra whitespace, so the tests can check that it is collapsed.
std::string package(std::string_view manifest, std::string_view spine,
                    std::string_view title = "<dc:title>  My\n Book </dc:title>") {
  return "<package><metadata>" + std::string(title) + "</metadata><manifest>" +
         std::string(manifest) + "</manifest><spine>" + std::string(spine) + "</spine></package>";
}

// The head title is one the readers do not use, and the heading becomes "# " text.
std::string page(std::string_view heading, std::string_view body) {
  return "<html><head><title>ignored</title></head><body><h1>" + std::string(heading) + "</h1><p>" +
         std::string(body) + "</p></body></html>";
}

TEST(ReadEpub, SpineOrderTitleAndResolvedPaths) {
  std::string bytes = make_zip({
      {"META-INF/container.xml", container("OEBPS/content.opf")},
      {"OEBPS/content.opf",
       package("<item id=\"b\" href=\"Text/B%20page.xhtml\" media-type=\"application/xhtml+xml\"/>"
               "<item id=\"a\" href=\"Text/a.xhtml#x\"/>"
               "<item id=\"img\" href=\"i.png\" media-type=\"image/png\"/>",
               "<itemref idref=\"b\"/><itemref idref=\"img\"/><itemref idref=\"none\"/>"
               "<itemref idref=\"a\"/>")},
      {"OEBPS/Text/a.xhtml", page("A", "alpha")},
      {"OEBPS/Text/B page.xhtml", page("B", "beta")},
  });
  std::vector<std::string> notes;
  auto read = read_epub(bytes, notes);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->title, "My Book");
  // Pages follow the spine: b, then a. The image item and the unknown "none" idref are skipped
  // without a note, "%20" and the fragment are resolved, and an item without a media type is still
  // read.
  EXPECT_EQ(read->text, "# B\n\nbeta\n\n\n\n# A\n\nalpha\n\n\n\n");
  EXPECT_TRUE(notes.empty());
}

TEST(ReadEpub, FallbacksAndNotes) {
  const std::string fallback =
      "The epub's table of contents could not be read, so its pages were taken in file name "
      "order and may be out of order";
  // No container: pages in byte order of their names, no title.
  std::vector<std::string> notes;
  auto no_container = read_epub(make_zip({{"b.HTML", page("Second", "2")},
                                          {"a.xhtml", page("First", "1")},
                                          {"style.css", "p{}"},
                                          {"Z.htm", page("Zero", "0")}}),
                                notes);
  ASSERT_TRUE(no_container);
  EXPECT_EQ(no_container->title, std::nullopt);
  // In byte order, "Z.htm" sorts before lowercase names, extensions match in any case, and the
  // stylesheet is skipped.
  EXPECT_EQ(no_container->text, "# Zero\n\n0\n\n\n\n# First\n\n1\n\n\n\n# Second\n\n2\n\n\n\n");
  EXPECT_EQ(notes, std::vector<std::string>{fallback});

  // A spine of images only falls back too, and the package's title goes.
  notes.clear();
  auto images = read_epub(
      make_zip({{"META-INF/container.xml", container("content.opf")},
                {"content.opf", package("<item id=\"i\" href=\"p.png\" media-type=\"image/png\"/>",
                                        "<itemref idref=\"i\"/>")},
                {"page.html", page("P", "text")}}),
      notes);
  ASSERT_TRUE(images);
  EXPECT_EQ(images->title, std::nullopt);
  EXPECT_EQ(notes, std::vector<std::string>{fallback});

  // A page the spine names but the archive lacks is counted.
  notes.clear();
  auto missing =
      read_epub(make_zip({{"META-INF/container.xml", container("content.opf")},
                          {"content.opf", package("<item id=\"a\" href=\"a.html\"/><item id=\"b\" "
                                                  "href=\"gone.html\"/>",
                                                  "<itemref idref=\"a\"/><itemref idref=\"b\"/>")},
                          {"a.html", page("A", "alpha")}}),
                notes);
  ASSERT_TRUE(missing);
  EXPECT_EQ(notes,
            std::vector<std::string>{"1 page(s) listed in the epub were missing and were skipped"});

  notes.clear();
  // No readable page is an error, and then no fallback note is added.
  auto empty = read_epub(make_zip({{"readme.txt", "x"}}), notes);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "The epub has no pages that can be read.");
  EXPECT_TRUE(notes.empty());

  auto not_zip = read_epub(std::string(100, 'P'), notes);
  ASSERT_FALSE(not_zip);
  EXPECT_EQ(not_zip.error().message(),
            "The file is not a valid epub: it could not be opened as a zip archive.");
}

// The peak resident size in bytes since the last reset_peak_memory().
size_t peak_memory() {
  // VmHWM is reported in kB, hence the factor of 1024. The result is 0 when the line is absent.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:"))
      return std::stoul(line.substr(6)) * 1024;
  return 0;
}

void reset_peak_memory() {
  // On Linux, writing "5" to clear_refs resets the peak resident size.
  std::ofstream("/proc/self/clear_refs") << "5";
}

TEST(ReadEpub, ALongPackageFolderCostsMemoryInProportionToTheFile) {
  // The package's folder is as long as a ZIP entry name allows; every manifest item and spine
  // entry resolves below it, and looking a page up costs no more than its href.
  constexpr int kRefs = 20000;
  std::string folder;
  while (folder.size() < 60000)
    folder += "d/";
  folder.pop_back();
  std::string items, refs;
  for (int i = 0; i < 15000; ++i)
    items += "<item id=\"i" + std::to_string(i) + "\" href=\"page.html\"/>";
  for (int i = 0; i < kRefs - 1; ++i)
    refs += "<itemref idref=\"i0\"/>";
  items += "<item id=\"up\" href=\"../d/page.html\"/><item id=\"gone\" href=\"../gone.html\"/>";
  refs += "<itemref idref=\"up\"/><itemref idref=\"gone\"/>";
  std::string bytes = make_zip({{"META-INF/container.xml", container(folder + "/p.opf")},
                                {folder + "/p.opf", package(items, refs)},
                                {folder + "/page.html", "<p>Same page.</p>"}});
  std::vector<std::string> notes;
  reset_peak_memory();
  size_t before = peak_memory();
  auto read = read_epub(bytes, notes);
  size_t grown = peak_memory() - before;
  ASSERT_TRUE(read) << read.error().message();
  std::string expected;
  for (int i = 0; i < kRefs; ++i)
    expected += "Same page.\n\n\n\n";
  // 19,999 references to i0 plus "up" all read the same page, 20,000 copies in all. The peak must
  // grow by less than 256 MiB.
  EXPECT_TRUE(read->text == expected);
  EXPECT_EQ(notes,
            std::vector<std::string>{"1 page(s) listed in the epub were missing and were skipped"});
  EXPECT_LT(grown, size_t{256} << 20);
}

}  // namespace
}  // namespace brenvik
