#pragma once
// The skill_read tool: a skill's index or one of its chapters, as untrusted content.

#include "base/json_writer.h"
#include "base/result.h"
#include "core/tools/tool_context.h"

namespace brenvik::tools {

// Reads `name` (required) and `chapter` (a JSON non-negative integer; anything else reads the
// index). Refuses when the run has no data home or the skill is switched off.
Result<ToolOutcome> skill_read(const ToolContext& context, const JsonValue& arguments);

}  // namespace brenvik::tools
