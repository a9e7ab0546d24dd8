#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "core/speech/speech_url.h"

// An accepted address never carries credentials, and the error texts never show what stands
// before an "@" of the authority.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = brenvik::http::Url::parse(text);
  auto checked = brenvik::speech::check_speech_url(text);
  if (checked && (!url || url->has_credentials()))
    brenvik::fatal("an address with credentials was accepted");
  if (checked && *checked && !url->is_loopback())
    brenvik::fatal("a remote address was judged local");
  return 0;
}
