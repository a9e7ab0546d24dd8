// The HTML scanners over any text: they never fail, never read outside the text, and give
// valid UTF-8; decoding references never makes the text grow.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/utf8.h"
#include "core/documents/html_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text =
      brenvik::to_valid_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
  std::string plain = brenvik::html_to_text(text);
  if (!brenvik::is_valid_utf8(plain))
    brenvik::fatal("html_to_text gave invalid UTF-8");
  if (auto title = brenvik::html_title(text)) {
    if (title->empty() || !brenvik::is_valid_utf8(*title))
      brenvik::fatal("html_title gave an empty or invalid title");
  }
  std::string decoded = brenvik::decode_entities(text);
  if (decoded.size() > text.size() || !brenvik::is_valid_utf8(decoded))
    brenvik::fatal("decode_entities grew the text or broke its UTF-8");
  if (text.find('&') == std::string::npos && decoded != text)
    brenvik::fatal("decode_entities changed a text without references");
  return 0;
}
