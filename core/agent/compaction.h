#pragma once

// Keeping the conversation within the agent's context limit.

#include <cstdint>
#include <stop_token>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/agent/agent.h"
#include "core/message.h"
#include "store/ledger_reads.h"
#include "store/sessions.h"

namespace brenvik::agent {

// Bytes a part adds to the conversation: a text's bytes, a tool call's input as compact JSON,
// a tool result's content, an opaque block as compact JSON.
uint64_t context_size(const Part& part);

// The sum over every part of every message.
uint64_t conversation_size(const std::vector<Message>& messages);

enum class CompactionResult {
  Unchanged,  // nothing was compacted; the turn sends the conversation as it is
  Compacted,  // kind::kContextCompacted was recorded
  NoSummary,  // the model gave no summary; kind::kModelFailed was recorded
};

inline constexpr std::string_view kSummarySystem =
    "You compress conversations faithfully. Never invent details.";
inline constexpr std::string_view kSummaryPrompt =
    "Summarise the conversation so far for your own later use: the user's goals and decisions, "
    "what was done and with what result, facts learned, and anything still open. Be complete but "
    "brief. Do not call tools.";
inline constexpr std::string_view kNoSummaryError =
    "the model returned no summary of the conversation";
inline constexpr uint32_t kSummaryMaxTokens = 4000;

// Entered only when the conversation is larger than the agent's limit; `events` are the
// session's events up to now, `messages` their conversation. Asks the model, without
// tools, to summarise every message before the latest user message with text, and records the
// summary with the seq just before the latest kind::kMsgUser as its cut. Unchanged when the session
// has no user message, when that message opens the conversation, or when a summary already
// covers everything before it, so a turn compacts at most once per user message. A stop while
// the summary is asked for also gives Unchanged, recording nothing; a provider failure is
// recorded as kind::kModelFailed and returned.
Result<CompactionResult> compact_conversation(Agent& agent, const Session& session,
                                              const std::vector<Message>& messages,
                                              const std::vector<StoredEvent>& events,
                                              std::stop_token cancel);

}  // namespace brenvik::agent
