/*
 * Any text that parse_parts accepts is written, read again and written again. The two written
 * forms must match, so stability is checked on the serializer's own bytes rather than on the raw
 * input.
 */
#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "core/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parts = brenvik::parse_parts(text);
  if (!parts)
    return 0;
  std::string written = brenvik::serialize_parts(*parts);
  auto again = brenvik::parse_parts(written);
  if (!again)
    brenvik::fatal("written parts do not read back: " + again.error().message());
  if (brenvik::serialize_parts(*again) != written)
    brenvik::fatal("part bytes are not stable");
  return 0;
}
