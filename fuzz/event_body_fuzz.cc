/*
 * Checks that any body the event reader accepts writes bytes that read back, and that writing the
 * reread body gives identical bytes, so written bodies are a fixed point.
 */
#include <cstdint>
#include <span>

#include "base/result.h"
#include "ledger/event.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto body = brenvik::read_event_body(std::span<const uint8_t>(data, size));
  if (!body)
    return 0;
  std::string written = brenvik::write_event_body(*body);
  auto again = brenvik::read_event_body(written);
  if (!again)
    brenvik::fatal("written body does not read back: " + again.error().message());
  if (brenvik::write_event_body(*again) != written)
    brenvik::fatal("body bytes are not stable");
  return 0;
}
