// Reading documents beside the tools people would otherwise use, on the same files in the same
// run: a 300-page PDF beside pdftotext, and large HTML, DOCX and EPUB files made from one
// Markdown source beside pandoc's plain-text writer.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_support.h"
#include "core/documents/document.h"
#include "core/documents/pdf_reader.h"
#include "core/sandbox/helper.h"

namespace brenvik {
namespace {

// The page floor for the converted PDF: make_files fails unless pdfinfo reports at least this many
// pages, and main then exits with status 1 before any benchmark runs.
constexpr int kPdfPages = 300;
// LibreOffice sets about 63 such lines on a page.
constexpr int kLinesPerPage = 64;

// Scratch directory shared by make_files, every benchmark and main; main removes it with
// everything in it once the summary is printed.
std::filesystem::path g_dir;
// Stays 0 unless make_files reads the count back; it is the per-iteration item count of both PDF
// benchmarks and of the pdf rate line.
int g_pages = 0;  // as pdfinfo counts them

// Any failure to launch or a nonzero exit counts as false, so in the && chains below the first
// failing step fails the whole call.
bool shell(const std::string& command) {
  return std::system(command.c_str()) == 0;
}

// Markdown of about `chapters` × 40 KB: headings, paragraphs, a table, a list, a fenced block.
std::string markdown_source(int chapters) {
  std::string md = "# Handbook\n\n";
  for (int c = 1; c <= chapters; ++c) {
    md += "## Chapter " + std::to_string(c) + "\n\n";
    // Each paragraph ends in a blank line so Markdown keeps all 60 as separate paragraphs instead
    // of joining them.
    for (int p = 0; p < 60; ++p) {
      md += "Paragraph " + std::to_string(p) +
            " of the chapter tells of rivers &amp; roads, of the weather in the hills and of "
            "the people met along the way, with numbers such as 1,007 and 910 kept for later. "
            "It goes on for a while so that each block reads like real prose.\n\n";
    }
    // A pipe table with its separator row, then a list and a fenced block, so every chapter
    // exercises these constructs in each output format.
    md += "| Name | Length |\n|------|--------|\n| Ebro | 910 |\n| Tajo | 1007 |\n\n";
    md += "- first item\n- second item\n\n```\nsteps = 0\nprint(steps)\n```\n\n";
  }
  return md;
}

bool make_files() {
  // The process id in the name keeps two runs at once from sharing or deleting each other's files.
  g_dir =
      std::filesystem::temp_directory_path() / ("brenvik-docs-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(g_dir);
  // The temporary stream is flushed and closed at the end of the statement, so book.md is complete
  // before pandoc reads it.
  std::ofstream(g_dir / "book.md") << markdown_source(100);
  std::string pages;
  // 300 pages × 64 lines = 19,200 lines; since a page holds about 63, each page's block spills one
  // line onward, so the PDF should come out at 300 pages or more.
  for (int p = 1; p <= kPdfPages; ++p) {
    for (int l = 1; l <= kLinesPerPage; ++l)
      pages += "Page " + std::to_string(p) + " line " + std::to_string(l) +
               ": the quick brown fox jumps over the lazy dog.\n";
  }
  std::ofstream(g_dir / "pages.txt") << pages;
  std::string d = g_dir.string();
  // Only the HTML gets -s, a standalone document; soffice keeps its profile inside g_dir; the awk
  // step keeps just the number from pdfinfo's Pages: line, which is then read into g_pages and
  // checked against kPdfPages.
  return shell("cd " + d +
               " && pandoc book.md -s --metadata title=Handbook -o book.html"
               " && pandoc book.md --metadata title=Handbook -o book.docx"
               " && pandoc book.md --metadata title=Handbook -o book.epub"
               " && soffice -env:UserInstallation=file://" +
               d +
               "/profile --headless --convert-to pdf pages.txt >/dev/null 2>&1"
               " && pdfinfo pages.pdf | awk '/^Pages:/ {print $2}' > pages.count") &&
         (std::ifstream(g_dir / "pages.count") >> g_pages) && g_pages >= kPdfPages;
}

void read_or_stop(benchmark::State& state, const std::string& name) {
  // The whole file is read and parsed from disk on every iteration.
  auto document = read_document((g_dir / name).string());
  // The error message becomes the benchmark's reported result in place of a time.
  if (!document)
    state.SkipWithError(document.error().message().c_str());
  benchmark::DoNotOptimize(document);
}

void run_or_stop(benchmark::State& state, const std::string& command) {
  // Output is discarded so terminal writes are not timed; a nonzero exit reports the failing
  // command.
  if (!shell("cd " + g_dir.string() + " && " + command + " >/dev/null 2>&1"))
    state.SkipWithError(("failed: " + command).c_str());
}

void set_bytes(benchmark::State& state, const std::string& name) {
  // Bytes are iterations × input file size, so the reported rate is in input bytes per second.
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(std::filesystem::file_size(g_dir / name)));
}

void BM_ReadPdf(benchmark::State& state) {
  for (auto _ : state)
    read_or_stop(state, "pages.pdf");
  state.SetItemsProcessed(state.iterations() * g_pages);
}
// Wall time is measured because the work runs partly in child processes, whose CPU time is not
// this thread's.
BENCHMARK(BM_ReadPdf)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Pdftotext(benchmark::State& state) {
  for (auto _ : state)
    run_or_stop(state, "pdftotext pages.pdf pages.out.txt");
  // The same page count as BM_ReadPdf, so both report pages per second on one file.
  state.SetItemsProcessed(state.iterations() * g_pages);
}
BENCHMARK(BM_Pdftotext)->UseRealTime()->Unit(benchmark::kMillisecond);

// One large file of each ZIP or markup format, by name: ours and pandoc's plain-text writer.
void BM_Read(benchmark::State& state, const char* name) {
  for (auto _ : state)
    read_or_stop(state, name);
  set_bytes(state, name);
}

// Each iteration rewrites plain.txt; only pandoc's exit status is checked.
void BM_Pandoc(benchmark::State& state, const char* name) {
  for (auto _ : state)
    run_or_stop(state, std::string("pandoc -t plain ") + name + " -o plain.txt");
  set_bytes(state, name);
}

BENCHMARK_CAPTURE(BM_Read, html, "book.html")->UseRealTime()->Unit(benchmark::kMillisecond);
// Fixed at two iterations, so pandoc's time is the mean of two runs rather than the library's own
// iteration count.
BENCHMARK_CAPTURE(BM_Pandoc, html, "book.html")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK_CAPTURE(BM_Read, docx, "book.docx")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Pandoc, docx, "book.docx")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK_CAPTURE(BM_Read, epub, "book.epub")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Pandoc, epub, "book.epub")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

// "pdf: 1.37e+03 pages/s beside 1.04e+03 pages/s of pdftotext (1.32x its rate)"
void print_rate(const bench::BaselineReporter& r, const char* what, const char* ours,
                const char* theirs, const char* tool, const char* unit, double per_iteration) {
  // Missing either time, or a non-positive time of ours, prints nothing; for example 300 pages at
  // 0.219 s and 0.288 s gives 1.37e+03 and 1.04e+03 pages/s and 0.288 / 0.219 = 1.32x.
  auto a = r.seconds(ours);
  auto b = r.seconds(theirs);
  if (!a || !b || *a <= 0)
    return;
  std::printf("%s: %.3g %s beside %.3g %s of %s (%.2fx its rate)\n", what, per_iteration / *a, unit,
              per_iteration / *b, unit, tool, *b / *a);
}

}  // namespace
}  // namespace brenvik

int main(int argc, char** argv) {
  // The benchmark is its own sandbox launcher and PDF child, as the desktop program is.
  brenvik::sandbox::run_sandbox_helper_if_requested(argc, argv);
  brenvik::run_pdf_text_child_if_requested(argc, argv);
  if (!brenvik::make_files()) {
    std::fprintf(stderr, "cannot make the documents (pandoc, soffice, pdfinfo needed)\n");
    return 1;
  }
  // The callback runs after all benchmarks, with their measured times, and prints the four rate
  // lines.
  int status = brenvik::bench::run_benchmarks(argc, argv, [](const auto& r) {
    using brenvik::g_dir;
    auto mb = [](const char* name) {
      // Dividing by 1,048,576 (2^20) turns bytes into MB, so the per-iteration amount yields MB/s.
      return static_cast<double>(std::filesystem::file_size(g_dir / name)) / 1048576.0;
    };
    brenvik::print_rate(r, "pdf", "BM_ReadPdf", "BM_Pdftotext", "pdftotext", "pages/s",
                        brenvik::g_pages);
    brenvik::print_rate(r, "html", "BM_Read/html", "BM_Pandoc/html", "pandoc", "MB/s",
                        mb("book.html"));
    brenvik::print_rate(r, "docx", "BM_Read/docx", "BM_Pandoc/docx", "pandoc", "MB/s",
                        mb("book.docx"));
    brenvik::print_rate(r, "epub", "BM_Read/epub", "BM_Pandoc/epub", "pandoc", "MB/s",
                        mb("book.epub"));
  });
  // Removed only after the summary, which reads file sizes from this directory.
  std::filesystem::remove_all(brenvik::g_dir);
  return status;
}
