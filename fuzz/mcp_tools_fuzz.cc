// A tools/list result from a server, whatever it holds: the tools are read without a crash, each
// with a well-formed definition hash that the same definition always gives again.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json_reader.h"
#include "base/result.h"
#include "core/mcp/mcp_tool.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = brenvik::parse_json(text);
  if (!value)
    return 0;
  for (const auto& tool : brenvik::parse_mcp_tools(*value)) {
    if (tool.def_hash.size() != 64 ||
        tool.def_hash.find_first_not_of("0123456789abcdef") != std::string::npos)
      brenvik::fatal("a malformed definition hash");
    if (brenvik::def_hash(tool.name, tool.description, tool.input_schema) != tool.def_hash)
      brenvik::fatal("the same definition hashed differently");
    const std::string name = brenvik::mcp_tool_name("s", tool.name);
    auto split = brenvik::split_mcp_tool_name(name);
    if (!split || split->first != "s" || split->second != tool.name)
      brenvik::fatal("a model-facing name that does not split back");
  }
  return 0;
}
