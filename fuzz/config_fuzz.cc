#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "core/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = brenvik::parse_config(text);
  if (!config)
    return 0;
  std::string written = brenvik::config_to_json(*config);
  auto again = brenvik::parse_config(written);
  if (!again)
    brenvik::fatal("a written config does not read back: " + again.error().message());
  if (!(*again == *config))
    brenvik::fatal("a config changes when written and read back");
  return 0;
}
