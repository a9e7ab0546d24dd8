/*
 * Fuzzes the configuration reader and its two writers: any text that reads as a JSON object must
 * take a set key and read back equal to that object with the key added, and any text that reads as
 * a config must survive a full rewrite and three in-place edits, each reading back as exactly the
 * config that was written.
 */
#include <cstdint>
#include <string_view>

#include "base/json_reader.h"
#include "base/result.h"
#include "core/config.h"
#include "core/config_edit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // A key set in a secrets file of the user's own reads back, and the rest reads as before.
  if (auto secrets = brenvik::parse_json(text); secrets && secrets->is_object()) {
    // The value holds a non-ASCII letter and a quote, so it reads back equal only if the writer
    // encodes both correctly.
    auto edited = brenvik::set_text_member(text, "KEY", "v\u00e9\"");
    if (!edited)
      brenvik::fatal("an object that reads cannot take a key: " + edited.error().message());
    auto read = brenvik::parse_json(*edited);
    if (!read)
      brenvik::fatal("an object with a key set does not read back: " + read.error().message());
    (*secrets)["KEY"] = "v\u00e9\"";
    if (!(*read == *secrets))
      brenvik::fatal("an object with a key set reads back as something else");
  }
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
  // This adds a server entry named "fuzz", or overwrites its args if the text already has one, and
  // drops voice, so an edit must add members as well as remove them.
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
