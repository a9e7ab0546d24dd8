// The extractor's side of the PDF child: the only code that hands PDF bytes to the library.

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/fd_io.h"
#include "core/documents/document.h"
#include "core/documents/pdf_reader.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BRENVIK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define BRENVIK_SANITIZED 1
#endif
#endif

namespace brenvik {
namespace {

constexpr rlim_t kCpuSeconds = 120;
// Sanitizers reserve far more address space than any limit would allow.
[[maybe_unused]] constexpr rlim_t kAddressSpace = rlim_t{4} << 30;

constexpr int kExitCannotRead = 2;
constexpr int kExitInput = 3;

void quiet(const std::string&, void*) {}

}  // namespace

int run_pdf_text_child() {
  rlimit cpu{kCpuSeconds, kCpuSeconds + 5};
  ::setrlimit(RLIMIT_CPU, &cpu);
#ifndef BRENVIK_SANITIZED
  rlimit space{kAddressSpace, kAddressSpace};
  ::setrlimit(RLIMIT_AS, &space);
#endif
  std::string bytes;
  if (read_to_end(0, bytes, static_cast<size_t>(kMaxDocumentBytes)) != 0 ||
      bytes.size() > static_cast<size_t>(kMaxDocumentBytes))
    return kExitInput;

  std::string text;
  try {
    poppler::set_debug_error_function(quiet, nullptr);
    std::unique_ptr<poppler::document> document(
        poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
    if (!document || document->is_locked())
      return kExitCannotRead;
    int pages = document->pages();
    for (int i = 0; i < pages; ++i) {
      if (i > 0)
        text += '\f';
      std::unique_ptr<poppler::page> page(document->create_page(i));
      if (!page)
        continue;
      poppler::byte_array utf8 =
          page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
      text.append(utf8.data(), utf8.size());
    }
  } catch (...) {
    return kExitCannotRead;
  }
  // The length first, so that the parent tells a whole answer from a cut one.
  std::string header = std::to_string(text.size()) + "\n";
  if (write_all(1, header) != 0 || write_all(1, text) != 0)
    return kExitCannotRead;
  return 0;
}

void run_pdf_text_child_if_requested(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) != kPdfTextMode)
    return;
  std::_Exit(run_pdf_text_child());
}

}  // namespace brenvik
