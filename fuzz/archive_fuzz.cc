// DOCX and EPUB readers over any bytes, mostly ZIP archives: they never fail but with one of
// their messages, and a small allowance bounds what they decompress.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/utf8.h"
#include "core/documents/docx_epub.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  constexpr uint64_t kSmallAllowance = 1 << 20;
  auto docx = brenvik::read_docx(bytes, kSmallAllowance);
  if (docx && !brenvik::is_valid_utf8(docx->text))
    brenvik::fatal("read_docx gave invalid UTF-8");
  std::vector<std::string> notes;
  auto epub = brenvik::read_epub(bytes, notes, kSmallAllowance);
  if (epub && !brenvik::is_valid_utf8(epub->text))
    brenvik::fatal("read_epub gave invalid UTF-8");
  if (!epub && !notes.empty())
    brenvik::fatal("read_epub left notes behind a failure");
  return 0;
}
