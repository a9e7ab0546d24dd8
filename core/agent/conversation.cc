/*
 * Rebuilds the conversation the model is shown from a session's ledger events. SessionHistory
 * holds the events read so far, extends them with refresh, and has conversation() apply only the
 * events not yet applied to its cached messages, starting over from the latest summary whenever a
 * new kind::kContextCompacted appears among them. add maps user messages, answers and the three
 * tool outcomes to messages, and push_tool_result places each result beside the answer whose call
 * it answers. open_tool_calls gives the same calls as unanswered_tool_calls from the latest answer
 * and the events after it only.
 */
#include "core/agent/conversation.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <unordered_set>

#include "base/json_members.h"
#include "ledger/event_kinds.h"
#include "store/ledger_reads.h"

namespace brenvik::agent {

namespace {

// A non-negative integer member, else 0.
uint64_t cut_point(const JsonValue& data) {
  // Parses up_to_seq the same way as previous_cut in the compaction code, so both agree on where a
  // summary's cut lies.
  const JsonValue* cut = member(data, "up_to_seq");
  if (cut && cut->is_number_unsigned())
    return cut->get<uint64_t>();
  if (cut && cut->is_number_integer() && cut->get<int64_t>() >= 0)
    return static_cast<uint64_t>(cut->get<int64_t>());
  return 0;
}

// A missing or non-boolean member counts as false, so a finished tool event without "ok" becomes
// an error result.
bool is_true(const JsonValue& data, std::string_view key) {
  const JsonValue* value = member(data, key);
  return value && value->is_boolean() && value->get<bool>();
}

Message user_text(std::string text) {
  return Message{Role::User, {TextPart{std::move(text)}}};
}

// A stored answer's parts; the blob's absence (redacted) gives none.
Result<std::optional<std::vector<Part>>> answer_parts(Store& store, const StoredEvent& event) {
  // get_blob gives no bytes when the blob is gone, which is returned as no parts rather than as an
  // error.
  auto bytes = TRY(get_blob(store, string_or_empty(event.data, "content")));
  if (!bytes)
    return std::optional<std::vector<Part>>();
  auto parts = parse_parts(*bytes);
  if (!parts)
    return fail("the answer of event " + std::to_string(event.seq) +
                " cannot be read: " + parts.error().message());
  return std::optional<std::vector<Part>>(std::move(*parts));
}

// The three kinds that close a call; they match the kinds that add turns into tool results.
bool is_tool_result(std::string_view kind) {
  return kind == kind::kToolFinished || kind == kind::kToolDenied || kind == kind::kToolInterrupted;
}

}  // namespace

Result<std::vector<Message>> load_conversation(Store& store, const std::string& session) {
  SessionHistory history = TRY(SessionHistory::read(store, session));
  return std::move(*TRY(history.conversation(store)));
}

Result<SessionHistory> SessionHistory::read(Store& store, std::string session) {
  SessionHistory history;
  history.m_events = TRY(events_since(store, session, 0));
  history.m_session = std::move(session);
  return history;
}

Result<void> SessionHistory::refresh(Store& store) {
  // Reads from the last seq already held, or from 0 when none are; a failed read returns before
  // the insert, leaving m_events as it was.
  uint64_t after = m_events.empty() ? 0 : m_events.back().seq;
  std::vector<StoredEvent> fresh = TRY(events_since(store, m_session, after));
  m_events.insert(m_events.end(), std::make_move_iterator(fresh.begin()),
                  std::make_move_iterator(fresh.end()));
  return {};
}

Result<const std::vector<Message>*> SessionHistory::conversation(Store& store) {
  // Only events not yet applied are scanned, so a summary that is already applied does not force a
  // rebuild on every call.
  const bool compacted =
      std::any_of(m_events.begin() + static_cast<ptrdiff_t>(m_applied), m_events.end(),
                  [](const StoredEvent& e) { return e.kind == kind::kContextCompacted; });
  // A new summary moves the cut point, so the messages start again from it.
  if (!m_built || compacted) {
    // Cleared before rebuilding so that a failed rebuild is tried again on the next call.
    m_built = false;
    TRY(rebuild(store));
  }
  // m_applied moves on only after an event is added; a failure clears m_built so the next call
  // starts over instead of building on a half-applied state.
  for (; m_applied < m_events.size(); ++m_applied) {
    if (auto added = add(store, m_events[m_applied]); !added) {
      m_built = false;
      return tl::unexpected(added.error());
    }
  }
  return &m_messages;
}

Result<void> SessionHistory::rebuild(Store& store) {
  m_messages.clear();
  m_cut = 0;
  // Only the latest summary matters: each one starts from the conversation's first message, which
  // is the previous summary.
  auto compacted = std::find_if(m_events.rbegin(), m_events.rend(), [](const StoredEvent& e) {
    return e.kind == kind::kContextCompacted;
  });
  if (compacted != m_events.rend()) {
    m_cut = cut_point(compacted->data);
    std::string summary = TRY(blob_text(store, string_or_empty(compacted->data, "summary")));
    m_messages.push_back(user_text(std::string(kSummaryHeading) + summary));
  }
  // Every held event is applied again from the start; add skips those at or before the cut.
  m_applied = 0;
  m_built = true;
  return {};
}

Result<void> SessionHistory::add(Store& store, const StoredEvent& event) {
  // The kind::kContextCompacted event itself lies after its cut but matches no branch, so it adds
  // nothing.
  if (event.seq <= m_cut)
    return {};
  const JsonValue& data = event.data;
  if (event.kind == kind::kMsgUser) {
    m_messages.push_back(user_text(TRY(blob_text(store, string_or_empty(data, "content")))));
  } else if (event.kind == kind::kModelResponse) {
    std::optional<std::vector<Part>> parts = TRY(answer_parts(store, event));
    if (!parts) {
      // A redacted answer still takes its place as placeholder text, but its tool calls are gone,
      // so their results are placed as results of other calls.
      m_messages.push_back(Message{Role::Assistant, {TextPart{std::string(kRedactedText)}}});
      return {};
    }
    m_messages.push_back(Message{Role::Assistant, std::move(*parts)});
  } else if (event.kind == kind::kToolFinished) {
    std::string content = TRY(blob_text(store, string_or_empty(data, "result")));
    push_tool_result(m_messages, ToolResultPart{string_or_empty(data, "call_id"),
                                                std::move(content), !is_true(data, "ok")});
  } else if (event.kind == kind::kToolDenied) {
    // Without a string reason the result reads "Not executed: denied"; every denied or interrupted
    // result is marked as an error.
    const std::string* reason = string_member(data, "reason");
    push_tool_result(m_messages,
                     ToolResultPart{string_or_empty(data, "call_id"),
                                    "Not executed: " + (reason ? *reason : "denied"), true});
  } else if (event.kind == kind::kToolInterrupted) {
    push_tool_result(m_messages, ToolResultPart{string_or_empty(data, "call_id"),
                                                std::string(kInterruptedResult), true});
  }
  return {};
}

void push_tool_result(std::vector<Message>& messages, ToolResultPart part) {
  // A user message with no parts also qualifies, since all_of holds on an empty range.
  auto only_results = [](const Message& m) {
    return m.role == Role::User && std::all_of(m.parts.begin(), m.parts.end(), [](const Part& p) {
             return std::holds_alternative<ToolResultPart>(p);
           });
  };
  auto answer = std::find_if(messages.rbegin(), messages.rend(),
                             [](const Message& m) { return m.role == Role::Assistant; });
  // Where the call stands among the last answer's calls, when it is one of them.
  auto position = [&](const std::string& id) -> std::optional<size_t> {
    if (answer == messages.rend())
      return std::nullopt;
    // n counts only tool-use parts, so the position is the index among the answer's calls, not
    // among its parts.
    size_t n = 0;
    for (const Part& p : answer->parts)
      if (const auto* use = std::get_if<ToolUsePart>(&p)) {
        if (use->id == id)
          return n;
        ++n;
      }
    return std::nullopt;
  };
  const std::optional<size_t> own = position(part.id);
  // Right after the answer that made the call, even when a message was recorded before its
  // result (a call the person approved is carried out once the next message is recorded).
  size_t at = messages.size();
  // With 4 messages and the answer at index 1, rend() - answer is 2, the slot right after the
  // answer.
  if (own)
    at = static_cast<size_t>(messages.rend() - answer);
  else if (!messages.empty() && only_results(messages.back()))
    at = messages.size() - 1;
  // When the slot holds a user message of something other than results, the new results message is
  // inserted before it, moving that message later.
  if (at < messages.size() && only_results(messages[at])) {
    // In the order of the calls, which models that drop the ids pair results by.
    std::vector<Part>& parts = messages[at].parts;
    auto before = parts.end();
    // With results [a, c] in place and b the answer's second call, the first result whose call
    // comes later is c, giving [a, b, c]; results of unknown calls are passed over.
    if (own)
      before = std::find_if(parts.begin(), parts.end(), [&](const Part& p) {
        std::optional<size_t> other = position(std::get<ToolResultPart>(p).id);
        return other && *other > *own;
      });
    parts.insert(before, Part{std::move(part)});
    return;
  }
  messages.insert(messages.begin() + static_cast<ptrdiff_t>(at),
                  Message{Role::User, {std::move(part)}});
}

std::vector<ToolUsePart> unanswered_tool_calls(const std::vector<Message>& messages) {
  auto last = std::find_if(messages.rbegin(), messages.rend(),
                           [](const Message& m) { return m.role == Role::Assistant; });
  if (last == messages.rend())
    return {};
  std::unordered_set<std::string> answered;
  // Only messages after the last answer are searched for results; results before it cannot answer
  // its calls.
  for (auto later = messages.rbegin(); later != last; ++later)
    for (const Part& part : later->parts)
      if (const auto* result = std::get_if<ToolResultPart>(&part))
        answered.insert(result->id);
  std::vector<ToolUsePart> open;
  for (const Part& part : last->parts)
    if (const auto* use = std::get_if<ToolUsePart>(&part); use && !answered.contains(use->id))
      open.push_back(*use);
  return open;
}

Result<std::vector<ToolUsePart>> open_tool_calls(Store& store, const std::string& session) {
  // The last assistant message of the conversation is the session's latest answer, unless the
  // latest summary covers it; every result recorded after that answer comes after it.
  std::optional<StoredEvent> answer =
      TRY(latest_session_event(store, session, kind::kModelResponse));
  if (!answer)
    return std::vector<ToolUsePart>();
  std::optional<StoredEvent> compacted =
      TRY(latest_session_event(store, session, kind::kContextCompacted));
  // An answer at or before the latest cut is replaced by the summary in the conversation, so it
  // has no open calls.
  if (compacted && answer->seq <= cut_point(compacted->data))
    return std::vector<ToolUsePart>();
  std::optional<std::vector<Part>> parts = TRY(answer_parts(store, *answer));
  // A redacted answer shows as text without calls, so nothing is open.
  if (!parts)
    return std::vector<ToolUsePart>();
  std::vector<ToolUsePart> open;
  for (Part& part : *parts)
    if (auto* use = std::get_if<ToolUsePart>(&part))
      open.push_back(std::move(*use));
  if (open.empty())
    return open;
  std::unordered_set<std::string> answered;
  // Any result event after the answer closes the call whose call_id it names; the calls that
  // remain keep the answer's order.
  for (const StoredEvent& event : TRY(events_since(store, session, answer->seq)))
    if (is_tool_result(event.kind))
      answered.insert(string_or_empty(event.data, "call_id"));
  std::erase_if(open, [&](const ToolUsePart& use) { return answered.contains(use.id); });
  return open;
}

}  // namespace brenvik::agent
