#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "core/vertical/vertical.h"

// A vertical file from the data home: reading never crashes, and a vertical that passes keeps
// the rules its users rely on.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto vertical = brenvik::parse_vertical(text);
  if (!vertical)
    return 0;
  if (!brenvik::is_vertical_name(vertical->name))
    brenvik::fatal("a vertical passed with a bad name");
  if (!vertical->levels.empty() && !vertical->levels.front().checklist.empty())
    brenvik::fatal("the first level has a checklist");
  for (const auto& rule : vertical->always_ask) {
    if (rule.needs_level && brenvik::level_names(*vertical).empty())
      brenvik::fatal("a rule needs a level that is not there");
    (void)brenvik::ask_rule_matches(
        rule, rule.tool,
        rule.programs.empty() ? std::optional<std::string>() : rule.programs.front());
  }
  (void)brenvik::vertical_prompt_section(*vertical);
  return 0;
}
