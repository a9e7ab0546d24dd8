/*
 * Serves skill_read. It loads the named skill from the data home and refuses one that is not
 * active. It then reads the skill's file, or the chapter asked for, and returns that text behind
 * the untrusted marker. The outcome's taint source names the skill and the source it was distilled
 * from.
 */
#include "core/tools/skill_tool.h"

#include <optional>
#include <string>

#include "core/skills/skill_store.h"
#include "core/tools/arguments.h"

namespace brenvik::tools {

Result<ToolOutcome> skill_read(const ToolContext& context, const JsonValue& arguments) {
  const std::string name = TRY(required_str(arguments, "name"));
  const skills::Skill skill = TRY(skills::load_skill(context.data_home, name));
  if (!skill.active)
    return fail("the skill `" + name + "` is turned off");

  // Only a non-negative JSON integer sets a chapter; a negative number, a float or a string leaves
  // it unset for read_skill_file.
  std::optional<uint64_t> chapter;
  if (arguments.is_object()) {
    auto it = arguments.find("chapter");
    if (it != arguments.end()) {
      if (it->is_number_unsigned())
        chapter = it->get<uint64_t>();
      else if (it->is_number_integer() && it->get<int64_t>() >= 0)
        chapter = static_cast<uint64_t>(it->get<int64_t>());
    }
  }
  const std::string text = TRY(skills::read_skill_file(context.data_home, name, chapter));
  ToolOutcome outcome;
  outcome.result = std::string(kUntrustedMarker) + text;
  outcome.taint_source = "skill `" + name + "`, distilled from " + skill.source;
  return outcome;
}

}  // namespace brenvik::tools
