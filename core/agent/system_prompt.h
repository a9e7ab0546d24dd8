#pragma once

// The system prompt of a turn: who the model is, where it works, under which mode, and the notes
// it remembered earlier.

#include <string>
#include <string_view>

#include "base/result.h"
#include "core/agent/agent.h"
#include "store/sessions.h"

namespace brenvik::agent {

// At most this many of the newest memories are read, and their texts may use this many bytes.
inline constexpr uint32_t kPromptMemories = 200;
inline constexpr size_t kPromptMemoryBytes = 4000;

// The base text with the session's workspace and mode, then the remembered notes that fit
// (newest first, stopping at the first that does not), then the skills section when the agent
// has a home. Fails when the memories cannot be read.
Result<std::string> system_prompt(Agent& agent, const Session& session);

}  // namespace brenvik::agent
