#pragma once

// The one place where built-in tools take effect: one allowed call in, its outcome or an error
// message out. A failure ends only the call; the gate gives its message to the model.

#include <stop_token>
#include <string_view>

#include "base/json_writer.h"
#include "base/result.h"
#include "core/tools/call_preview.h"
#include "core/tools/tool_context.h"

namespace brenvik::tools {

// Carries out the call named exactly `name` ("unknown tool `{}`" for any other name). Waits on
// programs and the network end early once `cancel` is set. `checked` is the preview the gate
// judged last, when there was one: a write_file path or run_command folder that resolves
// elsewhere by now is refused, naming both, and nothing is done.
Result<ToolOutcome> execute_tool(const ToolContext& context, std::string_view name,
                                 const JsonValue& arguments, std::stop_token cancel,
                                 const CallPreview* checked);

// As execute_tool, with an error turned into a failed outcome that carries its message.
ToolOutcome execute_tool_outcome(const ToolContext& context, std::string_view name,
                                 const JsonValue& arguments, std::stop_token cancel,
                                 const CallPreview* checked);

}  // namespace brenvik::tools
