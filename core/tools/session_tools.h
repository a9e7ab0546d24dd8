#pragma once

// The tools whose work belongs to the session's own records: remembered notes, the run's plan
// and the level of activity.

#include "base/json_writer.h"
#include "base/result.h"
#include "core/tools/tool_context.h"

namespace brenvik::tools {

// "text", required: "Remembered (memory {id}, ledger event {seq})."
Result<ToolOutcome> memory_add(const ToolContext& context, const JsonValue& arguments);
// "query", required: the ten best notes, one "- {text}" line each.
Result<ToolOutcome> memory_search(const ToolContext& context, const JsonValue& arguments);
// "steps", a list of titles.
Result<ToolOutcome> plan_set(const ToolContext& context, const JsonValue& arguments);
// "step" (a whole number), "status", "note" (optional).
Result<ToolOutcome> plan_step(const ToolContext& context, const JsonValue& arguments);
// "level", required; "checklist", the person's answers. Only inside a vertical.
Result<ToolOutcome> activity_level(const ToolContext& context, const JsonValue& arguments);

}  // namespace brenvik::tools
