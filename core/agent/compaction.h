#pragma once

// Keeping the conversation within the agent's context limit.

#include <cstdint>
#include <stop_token>
#include <vector>

#include "base/result.h"
#include "core/agent/agent.h"
#include "core/message.h"
#include "store/sessions.h"

namespace brenvik::agent {

// Bytes a part adds to the conversation: a text's bytes, a tool call's input as compact JSON,
// a tool result's content, an opaque block as compact JSON.
uint64_t context_size(const Part& part);

// The sum over every part of every message.
uint64_t conversation_size(const std::vector<Message>& messages);

enum class CompactionResult { Unchanged, Compacted, NoSummary };

// Entered only when the conversation is larger than the agent's limit. Until summaries are
// made the conversation is sent whole.
Result<CompactionResult> compact_conversation(Agent& agent, const Session& session,
                                              const std::vector<Message>& messages,
                                              std::stop_token cancel);

}  // namespace brenvik::agent
