#include <cstdint>
#include <string_view>

#include "base/json_reader.h"
#include "base/result.h"

// Whatever it is given, the reader answers with a value or an error; the value reader, the
// positioned tree and the tape agree on both (the same error, or values that write the same text);
// a value it accepted writes canonical text that reads back to the same value.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = brenvik::parse_json(text);
  auto node = brenvik::parse_json_node(text);
  brenvik::JsonTape tape;
  auto taped = tape.read(text);
  if (value.has_value() != node.has_value() || value.has_value() != taped.has_value())
    brenvik::fatal("value reader, tree and tape disagree");
  if (!value) {
    if (value.error() != node.error() || value.error() != taped.error())
      brenvik::fatal("value reader, tree and tape fail differently");
    return 0;
  }
  std::string written = brenvik::to_json_text(*value);
  if (brenvik::to_json_text(node->to_value()) != written)
    brenvik::fatal("value reader and tree read different values");
  if (brenvik::to_json_text(tape.root().to_value()) != written)
    brenvik::fatal("value reader and tape read different values");
  auto again = brenvik::parse_json(written);
  if (!again)
    brenvik::fatal("canonical text does not read back: " + again.error().message());
  if (brenvik::to_json_text(*again) != written)
    brenvik::fatal("canonical text is not stable");
  return 0;
}
