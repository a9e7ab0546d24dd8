#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "core/config.h"
#include "core/config_edit.h"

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
  // A change written over the user's own text reads back as the change, whatever else it holds.
  brenvik::Config changed = *config;
  changed.mcp_servers["fuzz"].args = {"x"};
  changed.voice.reset();
  for (const brenvik::Config& change : {*config, brenvik::Config{}, changed}) {
    auto edited = brenvik::edit_config_text(text, change);
    if (!edited)
      brenvik::fatal("a config that reads cannot be changed: " + edited.error().message());
    auto read = brenvik::parse_config(*edited);
    if (!read)
      brenvik::fatal("a changed config does not read back: " + read.error().message());
    if (!(*read == change))
      brenvik::fatal("a changed config reads back as something else");
  }
  return 0;
}
