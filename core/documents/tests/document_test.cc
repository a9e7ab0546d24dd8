/*
 * Tests for reading whole documents. They cover extension-based kind detection, the order and
 * wording of the entry checks on a path, and the size limit at exactly the bound and one byte past
 * it. They also test UTF-8 decoding with its single note, cleanup of blank lines outside fences,
 * titles chosen per kind, and HTML whose script or comment never closes. Files are written into a
 * TempDir that each test owns.
 */
#include "core/documents/document.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/documents/tests/test_files.h"

namespace brenvik {
namespace {

using testing::TempDir;
using testing::write_file;

// This is the message for any unsupported extension. read_document also returns it before it tries
// to open the file.
const std::string kUnsupported =
    "This kind of file is not supported. Brenvik can read txt, md, markdown, html, htm, epub, "
    "docx and pdf.";

std::string error_of(const Result<Document>& result) {
  // Success maps to "(read)" so that an unexpected outcome shows up in the failure text.
  return result ? std::string("(read)") : result.error().message();
}

TEST(DocumentKindOf, Extensions) {
  struct Case {
    std::string path;
    std::optional<DocumentKind> kind;
  };
  // Only the last extension of the final path component counts, in any letter case. A bare ".md"
  // name, a trailing slash and an extension on a folder all give no kind.
  std::vector<Case> cases = {
      {"/a/REPORT.PDF", DocumentKind::pdf},
      {"/a/notes.tar.md", DocumentKind::markdown},
      {"x.markdown", DocumentKind::markdown},
      {"x.Txt", DocumentKind::text},
      {"x.htm", DocumentKind::html},
      {"x.HTML", DocumentKind::html},
      {"book.epub", DocumentKind::epub},
      {"w.docx", DocumentKind::docx},
      {"/a/.md", std::nullopt},
      {"/a/README", std::nullopt},
      {"..", std::nullopt},
      {"/a/b.txt/", std::nullopt},
      {"x.doc", std::nullopt},
      {"dir.md/file", std::nullopt},
  };
  for (const auto& c : cases) {
    auto kind = document_kind_of(c.path);
    if (c.kind) {
      EXPECT_EQ(kind, *c.kind) << c.path;
    } else {
      ASSERT_FALSE(kind) << c.path;
      EXPECT_EQ(kind.error().message(), kUnsupported);
    }
  }
}

TEST(ReadDocument, EntryChecksAndTheirMessages) {
  TempDir dir;
  // The extension is checked before existence: a missing ".doc" reports the unsupported kind, not
  // a missing file.
  EXPECT_EQ(error_of(read_document((dir / "missing.doc").string())), kUnsupported);
  std::string missing = (dir / "missing.txt").string();
  EXPECT_EQ(error_of(read_document(missing)),
            "The file " + missing + " could not be found or opened.");
  EXPECT_TRUE(read_document(missing).error().is(ErrorKind::NotFound));
  std::filesystem::create_directory(dir / "book.txt");
  EXPECT_EQ(
      error_of(read_document((dir / "book.txt").string())),
      (dir / "book.txt").string() + " is not a regular file, so it cannot be read as a document.");
  std::string odd = (dir / "caf\xE9.txt").string();
  // A byte that is not valid UTF-8 in the path appears as U+FFFD in the message.
  EXPECT_EQ(error_of(read_document(odd)),
            "The file " + (dir / "caf\uFFFD.txt").string() + " could not be found or opened.");

  write_file(dir / "real.md", "# Notes\n\nSome words here.");
  std::filesystem::create_symlink(dir / "real.md", dir / "link.md");
  auto linked = read_document((dir / "link.md").string());
  ASSERT_TRUE(linked) << error_of(linked);
  EXPECT_EQ(linked->title, "Notes");
  EXPECT_EQ(linked->kind, DocumentKind::markdown);

  // Skipped for root, who can open the file despite its permissions.
  if (::geteuid() != 0) {
    write_file(dir / "locked.txt", "x");
    std::filesystem::permissions(dir / "locked.txt", std::filesystem::perms::none);
    EXPECT_EQ(error_of(read_document((dir / "locked.txt").string())),
              "The file " + (dir / "locked.txt").string() + " could not be opened.");
  }

  write_file(dir / "empty.txt", "");
  EXPECT_EQ(error_of(read_document((dir / "empty.txt").string())),
            "the document has no readable text");
  // Whitespace-only text, including a no-break space, counts as empty, just like a zero-byte file.
  write_file(dir / "blank.md", " \n\t\r\n\u00A0 \n");
  EXPECT_EQ(error_of(read_document((dir / "blank.md").string())),
            "the document has no readable text");
}

TEST(ReadDocument, SizeLimitAndOneBytePast) {
  TempDir dir;
  std::string at = (dir / "at.txt").string();
  {
    std::string head = "Limit test words.\n";
    write_file(at, head);
    // truncate pads the file with NUL bytes up to exactly kMaxDocumentBytes.
    ASSERT_EQ(::truncate(at.c_str(), static_cast<off_t>(kMaxDocumentBytes)), 0);
  }
  auto read = read_document(at);
  ASSERT_TRUE(read) << error_of(read);
  EXPECT_TRUE(read->chapters[0].text.starts_with("Limit test words."));
  // NUL bytes are valid UTF-8, so no note.
  EXPECT_TRUE(read->notes.empty());

  ASSERT_EQ(::truncate(at.c_str(), static_cast<off_t>(kMaxDocumentBytes) + 1), 0);
  // One byte past the limit fails, and rounding shows both sizes as 200 MB.
  EXPECT_EQ(error_of(read_document(at)),
            "The file is too large to read (200 MB; the limit is 200 MB).");
}

TEST(DecodeTextBytes, InvalidBytesBomAndLineEnds) {
  std::vector<std::string> notes;
  // A leading byte-order mark is dropped, and CR LF and a lone CR both become "\n".
  EXPECT_EQ(decode_text_bytes("\xEF\xBB\xBFone\r\ntwo\rthree", notes), "one\ntwo\nthree");
  EXPECT_TRUE(notes.empty());
  // Each bad stretch becomes one U+FFFD, including the cut sequences "\xC3" and "\xE2\x82". All of
  // them together add a single note.
  EXPECT_EQ(decode_text_bytes("a\xFF b\xC3 c\xE2\x82", notes), "a\uFFFD b\uFFFD c\uFFFD");
  EXPECT_EQ(notes, std::vector<std::string>{
                       "Some bytes were not valid UTF-8 text and were replaced; some characters "
                       "may look wrong"});
  // A byte-order mark later in the text stays.
  notes.clear();
  EXPECT_EQ(decode_text_bytes("x\xEF\xBB\xBF", notes), "x\uFEFF");
}

TEST(CleanDocumentLines, BlankRunsShrinkOutsideFences) {
  // Trailing spaces and tabs go, a run of four blank lines shrinks to two, and leading and
  // trailing blank lines are removed.
  EXPECT_EQ(clean_document_lines("a  \n\n\n\n\nb\t"), "a\n\n\nb");
  EXPECT_EQ(clean_document_lines("```\nx\n\n\n\n\ny\n```"), "```\nx\n\n\n\n\ny\n```");
  EXPECT_EQ(clean_document_lines("\n\n  lead\n"), "lead");
  // Inside a fence, blank runs stay, but a whitespace-only line is still emptied.
  EXPECT_EQ(clean_document_lines("```\n   \n```"), "```\n\n```");
}

TEST(ReadDocumentBytes, TitlesByKind) {
  std::string body(300, 'w');
  struct Case {
    DocumentKind kind;
    std::string bytes;
    std::string file_name;
    std::string title;
  };
  // A text file's title is its file name without the last extension. An HTML title is collapsed,
  // and a blank one falls back to the first h1. A file name that is not valid UTF-8 gives
  // "Document".
  std::vector<Case> cases = {
      {DocumentKind::markdown, "# Notes\n\n" + body, "a.md", "Notes"},
      {DocumentKind::text, "# Notes\n\n" + body, "notes.tar.txt", "notes.tar"},
      {DocumentKind::html, "<title> Page\n T </title><h1>Heading</h1><p>" + body + "</p>", "p.html",
       "Page T"},
      {DocumentKind::html, "<title> </title><h1>Heading</h1><p>" + body + "</p>", "p.html",
       "Heading"},
      {DocumentKind::text, body, "\xFF.txt", "Document"},
  };
  for (const auto& c : cases) {
    auto read = read_document_bytes(c.bytes, c.kind, c.file_name);
    ASSERT_TRUE(read) << c.file_name;
    EXPECT_EQ(read->title, c.title) << c.file_name;
  }
}

TEST(ReadDocumentBytes, TextWithInvalidBytesBomAndCrGetsOneNote) {
  auto read =
      read_document_bytes("\xEF\xBB\xBFone\xFF\r\ntwo\xFE\rthree", DocumentKind::text, "t.txt");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->notes.size(), 1u);
  ASSERT_EQ(read->chapters.size(), 1u);
  EXPECT_EQ(read->chapters[0].title, "Part 1");
  EXPECT_EQ(read->chapters[0].text, "one\uFFFD\ntwo\uFFFD\nthree");
}

TEST(ReadDocumentBytes, HtmlWithAScriptAndACommentNeverClosed) {
  // An unclosed script, like an unclosed comment below, swallows everything after it. Only the
  // text before it remains.
  auto script = read_document_bytes("<p>Before</p><script>var a = '<p>'; never ends",
                                    DocumentKind::html, "s.html");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->chapters[0].text, "Before");
  auto comment = read_document_bytes("<p>Kept</p><!-- runs to the end <p>lost</p>",
                                     DocumentKind::html, "c.html");
  ASSERT_TRUE(comment);
  EXPECT_EQ(comment->chapters[0].text, "Kept");
}

}  // namespace
}  // namespace brenvik
