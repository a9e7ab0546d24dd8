#pragma once

// The conversation the model is shown, rebuilt from a session's ledger events and their blobs.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/message.h"
#include "store/ledger_reads.h"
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

// A session's events and conversation through one run: the events are read once, and each
// refresh reads only those recorded since; the conversation is brought up to date from them
// instead of rebuilt. What conversation() gives is what load_conversation gives after the same
// refresh.
//
//   SessionHistory history = TRY(SessionHistory::read(store, session));
//   ... record an event ...
//   TRY(history.refresh(store));
//   const std::vector<Message>& messages = TRY(history.conversation(store));
class SessionHistory {
 public:
  // Every event of the session; a failed read is returned.
  static Result<SessionHistory> read(Store& store, std::string session);

  // Adds the session's events recorded since the last read; a failed read is returned and
  // changes nothing.
  Result<void> refresh(Store& store);

  // Every event of the session up to the last read, in seq order.
  const std::vector<StoredEvent>& events() const { return m_events; }

  // The conversation of those events, with the blobs it names read as it is brought up to date.
  // A failure (a store error, an answer whose parts do not parse) is returned, and the next call
  // builds the conversation anew.
  Result<const std::vector<Message>*> conversation(Store& store);

 private:
  Result<void> rebuild(Store& store);
  Result<void> add(Store& store, const StoredEvent& event);

  std::string m_session;
  std::vector<StoredEvent> m_events;
  std::vector<Message> m_messages;
  size_t m_applied = 0;  // events already in m_messages
  bool m_built = false;
  uint64_t m_cut = 0;  // the latest compaction's cut point
};

// Puts the result right after the answer that made the call when that is the last assistant
// message, whatever was recorded after it: into the user message of tool results only (or of no
// parts) that follows the answer, before the results of that answer's later calls, or into a new
// one there. So the results of an answer stand in the order of its calls, however they were
// recorded. A result of any other call joins the end of the last message when that is a user
// message of tool results only, or starts one at the end.
void push_tool_result(std::vector<Message>& messages, ToolResultPart part);

// The tool calls of the last assistant message that no later tool result answers, in order.
std::vector<ToolUsePart> unanswered_tool_calls(const std::vector<Message>& messages);

// unanswered_tool_calls of the session's conversation, read from its last answer and the events
// after it only: the rest of the history, and the blobs it names, are not read. A store failure,
// or a last answer whose stored parts do not parse, is an error.
Result<std::vector<ToolUsePart>> open_tool_calls(Store& store, const std::string& session);

}  // namespace brenvik::agent
