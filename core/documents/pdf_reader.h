#pragma once

// PDF text. The extractor runs in a child process (the program's own executable in its PDF
// mode, confined by the sandbox helper where the kernel allows), so that no PDF can take the
// application down: the bytes go in on its standard input, the text comes out on its standard
// output, and any abnormal end is the could-not-be-read message.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace brenvik {

// The first argument that starts the PDF mode.
inline constexpr std::string_view kPdfTextMode = "__pdf_text";

inline constexpr size_t kMinPdfVisibleChars = 200;

// "%PDF-" starting at one of the first 1,024 offsets.
bool has_pdf_signature(std::string_view bytes);

// CR LF and lone CR made "\n", each page break (form feed) a blank line.
std::string normalize_pdf_text(std::string_view text);

// The text of a PDF; on success the layout note is appended.
Result<std::string> read_pdf_text(std::string_view bytes, std::vector<std::string>& notes);

// What the parent allows the extractor child.
struct PdfChildBounds {
  std::chrono::milliseconds wall{120000};
  size_t output = size_t{256} << 20;
};

// The extractor's raw text (pages separated by form feeds), or nothing when the child ended in
// any way but a clean exit with well-formed output, or passed a bound.
std::optional<std::string> extract_pdf_text(std::string_view bytes,
                                            const PdfChildBounds& bounds = {});

// The extractor: reads a PDF on standard input, writes "<length>\n<text>" to standard output and
// returns the exit status. Linked from brenvik_pdf_text, the only library that needs poppler.
int run_pdf_text_child();

// Called first thing in main(), after the sandbox helper's check: when argv[1] is exactly
// kPdfTextMode, runs the extractor and ends the process (brenvik_pdf_text).
void run_pdf_text_child_if_requested(int argc, char** argv);

}  // namespace brenvik
