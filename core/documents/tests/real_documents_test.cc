// Real documents written by pandoc and LibreOffice from one Markdown source, then damaged.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "core/documents/document.h"
#include "core/documents/pdf_reader.h"
#include "core/documents/tests/test_files.h"

namespace brenvik {
namespace {

using testing::read_file;
using testing::run_shell;
using testing::TempDir;
using testing::write_file;

// A single Markdown source holds a title, three headings with accents and dashes, a table, a list
// and a fenced block whose "## " line must not start a chapter. Every test document is built from
// it.
constexpr std::string_view kSource = R"(# Field Guide

This guide opens with a few words about rivers, mountains and coasts, written once in Markdown and
turned into every format the reader knows. Tom &amp; Jerry walked the whole way and kept notes of
each stop, each bridge and each meal along the road.

## Capítulo 1 — El río

El río baja de la sierra y cruza tres pueblos antes de llegar al mar. Las orillas tienen álamos
y sauces, y en verano el agua es clara y fría. Los pescadores salen temprano y vuelven al mediodía.

| Río  | Largo |
|------|-------|
| Ebro | 910   |
| Tajo | 1007  |

## Capítulo 2 — A montanha

A montanha tem neve no inverno e flores na primavera. Os caminhos são estreitos e as pedras
escorregam depois da chuva. Levamos água, pão e um mapa antigo que o avô desenhou à mão.

- primeiro item da lista
- segundo item da lista

## Parte 3 — O código

O último capítulo guarda um pequeno programa que conta os passos de cada dia de caminhada, e
uma nota sobre como ler os números que ele escreve no fim de cada etapa da viagem. Quem
quiser pode copiar o programa, mudar os nomes e contar também as pausas, as subidas e as
descidas, e guardar tudo num caderno.

```
steps = 0
## not a heading
print(steps)
```
)";

// The message expected for any PDF whose text cannot be extracted, used by both the junk-file test
// and the launcher tests.
const std::string kCannotRead =
    "The PDF could not be read. It may be damaged, protected with a password, or use an unusual "
    "format.";

// Builds every good document once for the whole suite in a temporary folder. Each test checks
// s_ready, so a missing tool fails every test with one clear message rather than with odd read
// errors.
class RealDocuments : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_dir = std::make_unique<TempDir>();
    const auto& d = s_dir->path();
    write_file(d / "guide.md", kSource);
    write_file(d / "guide.txt", kSource);
    // The office converter gets its own profile folder inside the temporary folder, so it does not
    // use the user's own profile.
    std::string soffice = "soffice -env:UserInstallation=file://" + (d / "profile").string() +
                          " --headless --convert-to pdf --outdir " + d.string() + " ";
    // The steps are chained with &&, so s_ready is true only if every tool succeeded. scan.pdf
    // comes from rendering page 1 of guide.pdf to a 60 dpi PNG, wrapping that image in a docx and
    // converting it, which gives a PDF holding an image and no text.
    s_ready = run_shell("cd " + d.string() +
                        " && pandoc guide.md -s --metadata title='Field Guide' -o guide.html"
                        " && pandoc guide.md --metadata title='Field Guide' -o guide.docx"
                        " && pandoc guide.md --metadata title='Field Guide' -o guide.epub"
                        " && " +
                        soffice +
                        "guide.docx >/dev/null 2>&1"
                        " && pdftoppm -r 60 -f 1 -l 1 -png guide.pdf page"
                        " && printf '![](%s)\\n' page-1.png > scan.md"
                        " && pandoc scan.md -o scan.docx"
                        " && " +
                        soffice + "scan.docx >/dev/null 2>&1");
  }
  // Deletes the folder and everything built in it after the last test of the suite.
  static void TearDownTestSuite() { s_dir.reset(); }

  void SetUp() override { ASSERT_TRUE(s_ready) << "the test documents could not be made"; }

  // Damaged copies of the good files, or ZIP bombs; made only where a test reads them.
  static void make(std::string_view what) {
    // BRENVIK_SOURCE_DIR is pasted next to the other string literals, so the script path is fixed
    // at compile time and does not depend on the working folder.
    ASSERT_TRUE(run_shell("cd " + s_dir->path().string() +
                          " && python3 " BRENVIK_SOURCE_DIR
                          "/core/documents/tests/make_damaged.py . " +
                          std::string(what)));
  }

  static std::string path(std::string_view name) { return (*s_dir / name).string(); }

  // Returns "(read)" on success, so an EXPECT_EQ against an error message prints what actually
  // happened.
  static std::string error_of(std::string_view name) {
    auto read = read_document(path(name));
    return read ? std::string("(read)") : read.error().message();
  }

  // Static, so all tests in the suite share one set of built files. inline lets the members be
  // defined inside the class.
  static inline std::unique_ptr<TempDir> s_dir;
  static inline bool s_ready = false;
};

TEST_F(RealDocuments, EachFormatGivesItsKindTitleAndChapters) {
  const std::vector<std::string> headings = {"Field Guide", "Capítulo 1 — El río",
                                             "Capítulo 2 — A montanha", "Parte 3 — O código"};
  struct Case {
    std::string file;
    std::string kind;
    std::string title;
    std::vector<std::string> chapters;
    std::vector<std::string> notes;
  };
  const std::string layout =
      "PDF text was read without layout: tables, formulas and code may have lost their shape";
  // The plain-text file and the PDF take their title from the file name without its extension. The
  // text file gets one "Part 1" chapter, and the PDF gets no chapter for the opening text.
  std::vector<Case> cases = {
      {"guide.md", "markdown", "Field Guide", headings, {}},
      {"guide.html", "html", "Field Guide", headings, {}},
      {"guide.docx", "docx", "Field Guide", headings, {}},
      {"guide.epub", "epub", "Field Guide", headings, {}},
      {"guide.txt", "text", "guide", {"Part 1"}, {}},
      {"guide.pdf", "pdf", "guide", {headings.begin() + 1, headings.end()}, {layout}},
  };
  // Words of each section, as every format keeps them.
  const std::vector<std::vector<std::string>> words = {
      {"Tom", "Jerry", "rivers"},
      {"pescadores", "Ebro", "1007"},
      {"primavera", "primeiro item", "segundo item"},
      {"caderno", "print(steps)", "not a heading"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto read = read_document(path(c.file));
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(document_kind_name(read->kind), c.kind);
    EXPECT_EQ(read->title, c.title);
    EXPECT_EQ(read->notes, c.notes);
    std::vector<std::string> titles;
    for (const auto& chapter : read->chapters)
      titles.push_back(chapter.title);
    // ASSERT stops this case here, so the indexing below never runs past the chapters that were
    // read.
    ASSERT_EQ(titles, c.chapters);
    for (size_t section = 0; section < words.size(); ++section) {
      // The pdf and the text have no chapter of their own for the opening.
      size_t chapter = c.chapters.size() == headings.size() ? section
                       : c.chapters.size() == 1             ? 0
                                                            : std::max<size_t>(section, 1) - 1;
      for (const auto& word : words[section])
        EXPECT_NE(read->chapters[chapter].text.find(word), std::string::npos)
            << word << " in chapter " << chapter;
    }
  }
  // Structure each reader keeps: the table's cells, the list's dashes, the fenced block.
  auto html = read_document(path("guide.html"));
  ASSERT_TRUE(html);
  // The opening is chapter 0, so the table is in chapter 1, the list in chapter 2 and the code in
  // chapter 3.
  EXPECT_NE(html->chapters[1].text.find("Ebro | 910"), std::string::npos);
  EXPECT_NE(html->chapters[2].text.find("- primeiro item da lista"), std::string::npos);
  EXPECT_NE(html->chapters[3].text.find("```\nsteps = 0\n## not a heading"), std::string::npos);
  auto docx = read_document(path("guide.docx"));
  ASSERT_TRUE(docx);
  EXPECT_NE(docx->chapters[1].text.find("Ebro | 910"), std::string::npos);
}

// Reads share nothing: several at once, PDF children included, give what one read gives.
TEST_F(RealDocuments, ReadsAtTheSameTimeAgree) {
  // Reads each file alone first and keeps the text of its last chapter as the reference.
  std::vector<std::string> files = {"guide.pdf", "guide.docx", "guide.epub", "guide.html"};
  std::vector<std::string> alone;
  for (const auto& file : files) {
    auto read = read_document(path(file));
    ASSERT_TRUE(read) << file;
    alone.push_back(read->chapters.back().text);
  }
  // There are eight slots, each file twice. The vector is sized before any thread starts, so each
  // thread writes only its own element.
  std::vector<std::string> together(files.size() * 2);
  {
    // The jthreads join when this block ends, so every slot is filled before the comparison.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < together.size(); ++i)
      threads.emplace_back([&, i] {
        auto read = read_document(path(files[i % files.size()]));
        // A failed read stores its error message, so a mismatch shows the error.
        together[i] = read ? read->chapters.back().text : read.error().message();
      });
  }
  for (size_t i = 0; i < together.size(); ++i)
    EXPECT_EQ(together[i], alone[i % files.size()]) << files[i % files.size()];
}

TEST_F(RealDocuments, PdfWithoutTextNotAPdfAndJunk) {
  EXPECT_EQ(error_of("scan.pdf"),
            "This PDF seems to be scanned images with no text, so there is nothing to read.");
  write_file(path("text.pdf"), "plain words, not a PDF at all");
  EXPECT_EQ(error_of("text.pdf"), "The file is not a PDF, or it is damaged and cannot be read.");
  // This file has the signature at offset 0 and 5000 junk bytes after it, so it is expected to
  // give the cannot-read message rather than the not-a-PDF one.
  write_file(path("junk.pdf"), "%PDF-1.7\n" + std::string(5000, '\x9c') + "junk");
  EXPECT_EQ(error_of("junk.pdf"), kCannotRead);
  // A real PDF behind 1,000 bytes of junk still has its signature within reach.
  write_file(path("late.pdf"), std::string(1000, ' ') + read_file(path("guide.pdf")));
  auto late = read_document(path("late.pdf"));
  EXPECT_TRUE(late) << (late ? "" : late.error().message());
}

TEST_F(RealDocuments, DamagedArchives) {
  // Runs the script that writes the damaged copies into the shared folder. Only tests that call it
  // pay for it.
  make("damaged");
  EXPECT_EQ(error_of("truncated.docx"),
            "The file is not a valid docx: it could not be opened as a zip archive.");
  EXPECT_EQ(error_of("truncated.epub"),
            "The file is not a valid epub: it could not be opened as a zip archive.");
  EXPECT_EQ(error_of("corrupt.docx"),
            "A part of the file (word/document.xml) is damaged and could not be read.");
  // An entry that cannot be opened is as good as missing.
  EXPECT_EQ(error_of("method.docx"), "The file is missing a part it needs (word/document.xml).");

  // An epub without its container is still read, with a note that its pages may be out of order.
  auto nocontainer = read_document(path("nocontainer.epub"));
  ASSERT_TRUE(nocontainer) << nocontainer.error().message();
  EXPECT_EQ(nocontainer->notes,
            std::vector<std::string>{"The epub's table of contents could not be read, so its "
                                     "pages were taken in file name order and may be out of "
                                     "order"});
  EXPECT_EQ(nocontainer->title, "Field Guide");  // from the first "# " heading now

  // A page listed in the epub but missing from it is skipped and counted in a note, and the read
  // does not fail.
  auto missing = read_document(path("missingpage.epub"));
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(missing->notes,
            std::vector<std::string>{"1 page(s) listed in the epub were missing and were skipped"});
}

TEST_F(RealDocuments, ZipBombs) {
  // Writes the oversized archives before they are read.
  make("bombs");
  EXPECT_EQ(error_of("declared.docx"),
            "A part of the file (word/document.xml) is too large to read safely.");
  EXPECT_EQ(error_of("bigpages.epub"),
            "The file expands to more than 200 MB when opened, so it was not read.");
  // lying.docx may hit either the total-size limit or a damaged-entry error first, so either
  // message is accepted.
  std::string lying = error_of("lying.docx");
  EXPECT_TRUE(lying == "The file expands to more than 200 MB when opened, so it was not read." ||
              lying == "A part of the file (word/document.xml) is damaged and could not be read.")
      << lying;
}

// A stand-in launcher that answers the probe and then misbehaves as its mode file says.
class StandInLauncher : public ::testing::Test {
 protected:
  void SetUp() override {
    // The script answers "--probe" as its second argument with "abi=1". Otherwise it reads the
    // mode file. The crash mode signals itself with SEGV, hang leaves a background sleep and
    // records its pid, flood writes zeros forever, fail exits with 3, and cut declares 100 bytes
    // but sends five.
    m_script = m_dir / "launcher.sh";
    write_file(m_script,
               "#!/bin/sh\n"
               "dir=$(dirname \"$0\")\n"
               "if [ \"$2\" = --probe ]; then echo abi=1; exit 0; fi\n"
               "case $(cat \"$dir/mode\") in\n"
               "  crash) kill -SEGV $$ ;;\n"
               "  hang) sleep 1000 & echo $! > \"$dir/pid\"; wait ;;\n"
               "  flood) exec cat /dev/zero ;;\n"
               "  fail) exit 3 ;;\n"
               "  cut) printf '100\\nshort' ;;\n"
               "  file) cat \"$dir/out\" ;;\n"
               "esac\n");
    // owner_all gives the owner read, write and execute rights, so the script can be run.
    std::filesystem::permissions(m_script, std::filesystem::perms::owner_all);
    ::setenv("BRENVIK_SANDBOX_LAUNCHER", m_script.c_str(), 1);
  }
  // Unset here so later tests do not pick up this script.
  void TearDown() override { ::unsetenv("BRENVIK_SANDBOX_LAUNCHER"); }

  void mode(std::string_view name) { write_file(m_dir / "mode", name); }

  // The child answers with this text, as the extractor would.
  void answer(std::string_view text) {
    mode("file");
    // The reply is a decimal byte count, a newline and then the bytes. This is the shape the cut
    // mode breaks by sending fewer bytes than it declared.
    write_file(m_dir / "out", std::to_string(text.size()) + "\n" + std::string(text));
  }

  // Each test gets a fresh folder for the script, mode, out and pid files, and the folder is
  // deleted with the fixture.
  TempDir m_dir;
  std::filesystem::path m_script;
};

// Returns true when the process no longer exists or is a zombie (Z) or dead (X). The state is read
// after the last ')', because the command name inside the parentheses may itself hold ')'. For "42
// (sleep) S 1" the character two past ')' is 'S', so the result is false.
bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line))
    return true;
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() &&
         (line[close + 2] == 'Z' || line[close + 2] == 'X');
}

TEST_F(StandInLauncher, EveryAbnormalEndIsTheCouldNotBeReadMessage) {
  const std::string pdf = "%PDF-1.4\n" + std::string(300, 'x');
  // The 3-second wall bound ends the hang mode and the 1 MiB (1 << 20 bytes) output bound ends the
  // flood, so the loop finishes in bounded time.
  PdfChildBounds bounds;
  bounds.wall = std::chrono::seconds(3);
  bounds.output = 1 << 20;
  for (std::string_view name : {"crash", "hang", "flood", "fail", "cut"}) {
    SCOPED_TRACE(name);
    mode(name);
    EXPECT_EQ(extract_pdf_text(pdf, bounds), std::nullopt);
  }
  // Only the hang mode writes the pid file, and the background sleep it started must not outlive
  // the extraction.
  auto pid_text = read_file(m_dir / "pid");
  ASSERT_FALSE(pid_text.empty());
  EXPECT_TRUE(gone(std::stoi(pid_text)));

  // Through the reader with its own bounds: a crash is the same message.
  mode("crash");
  std::vector<std::string> notes;
  // read_pdf_text applies its own bounds. A crash maps to kCannotRead and adds no note.
  auto text = read_pdf_text(pdf, notes);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), kCannotRead);
  EXPECT_TRUE(notes.empty());
}

TEST_F(StandInLauncher, TheExtractorsTextIsNormalisedAndNeedsVisibleCharacters) {
  const std::string pdf = "%PDF-1.7";
  std::vector<std::string> notes;
  // 150 x characters plus whitespace are expected to count as no text, while the 200 letters below
  // are enough.
  answer(std::string(150, 'x') + "\n \f \r\n");
  auto scanned = read_pdf_text(pdf, notes);
  ASSERT_FALSE(scanned);
  EXPECT_EQ(scanned.error().message(),
            "This PDF seems to be scanned images with no text, so there is nothing to read.");
  EXPECT_TRUE(notes.empty());

  answer(std::string(100, 'a') + "\r\n" + std::string(100, 'b'));
  // The \r\n becomes \n. The layout note is added only on success, and notes was still empty after
  // the failed read above.
  auto exactly = read_pdf_text(pdf, notes);
  ASSERT_TRUE(exactly);
  EXPECT_EQ(*exactly, std::string(100, 'a') + "\n" + std::string(100, 'b'));
  EXPECT_EQ(notes, std::vector<std::string>{"PDF text was read without layout: tables, formulas "
                                            "and code may have lost their shape"});

  // Three pages become three blocks; "#" lines are no headings in a PDF.
  std::string page(90, 'p');
  // Pages are split on \f, so "\f# Two\r" becomes "\n\n # Two\n". The text stays as one chapter,
  // "Part 1", and the title comes from the file name.
  answer("# One\r\n" + page + "\f# Two\r" + page + "\f# Three\n" + page);
  auto read = read_document_bytes(pdf, DocumentKind::pdf, "three.pdf");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->title, "three");
  ASSERT_EQ(read->chapters.size(), 1u);
  EXPECT_EQ(read->chapters[0].title, "Part 1");
  EXPECT_EQ(read->chapters[0].text,
            "# One\n" + page + "\n\n # Two\n" + page + "\n\n # Three\n" + page);
}

}  // namespace
}  // namespace brenvik
