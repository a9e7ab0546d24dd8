#pragma once

// The conversation the model is shown, rebuilt from a session's ledger events and their blobs.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/message.h"
#include "store/store.h"

namespace brenvik::agent {

inline constexpr std::string_view kSummaryHeading =
    "[Summary of the earlier part of this conversation]\n";
inline constexpr std::string_view kInterruptedResult =
    "The process stopped while this tool was running. It was not re-run; its effects are "
    "unknown. Check the current state before deciding what to do.";

// The messages of the session: the latest compaction's summary (when there is one) and the
// messages of the events after its cut point. A store failure or an answer whose stored parts
// do not parse is an error.
Result<std::vector<Message>> load_conversation(Store& store, const std::string& session);

// Joins the result to the last message when that is a user message of tool results only (or
// of no parts); otherwise starts a user message with it.
void push_tool_result(std::vector<Message>& messages, ToolResultPart part);

// The tool calls of the last assistant message that no later tool result answers, in order.
std::vector<ToolUsePart> unanswered_tool_calls(const std::vector<Message>& messages);

}  // namespace brenvik::agent
