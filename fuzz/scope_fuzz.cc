/*
 * Reads any text as a Scope, writes it back as JSON and reads that JSON again. The second Scope
 * must compare equal to the first, while a Scope that refuses to be written ends the run quietly.
 */
#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "ledger/scope.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto scope = brenvik::Scope::from_json(text);
  if (!scope)
    return 0;
  auto written = scope->to_json();
  if (!written)
    return 0;  // a root that is not UTF-8 cannot be written, and says so
  auto again = brenvik::Scope::from_json(*written);
  if (!again)
    brenvik::fatal("written scope does not read back: " + again.error().message());
  if (!(*again == *scope))
    brenvik::fatal("scope changed on its way through JSON");
  return 0;
}
