/*
 * Measures the conversation in bytes and, when a turn asks, replaces every message before the
 * latest user message that has text with a summary written by the model and recorded as a
 * kind::kContextCompacted event. previous_cut reads the latest summary's cut and
 * compact_conversation compares it with the seq just before the latest kind::kMsgUser, so a
 * summary is asked for only when that message has moved on. Both outcomes, summary or failure, are
 * published to on_event before returning.
 */
#include "core/agent/compaction.h"

#include <algorithm>

#include "base/json_members.h"
#include "base/utf8.h"
#include "core/agent/model_calls.h"
#include "core/agent/turn_loop.h"
#include "ledger/event_kinds.h"
#include "ledger/hash.h"
#include "store/append.h"
#include "store/ledger_reads.h"

namespace brenvik::agent {

namespace {

// The "up_to_seq" of the latest summary when it is a non-negative integer, else 0.
uint64_t previous_cut(const std::vector<StoredEvent>& events) {
  auto latest = std::find_if(events.rbegin(), events.rend(), [](const StoredEvent& e) {
    return e.kind == kind::kContextCompacted;
  });
  if (latest == events.rend())
    return 0;
  // Accepts an unsigned or a non-negative signed JSON integer; a missing, negative or fractional
  // value counts as no earlier cut. This must read up_to_seq the same way as cut_point in the
  // conversation code.
  const JsonValue* cut = member(latest->data, "up_to_seq");
  if (cut && cut->is_number_unsigned())
    return cut->get<uint64_t>();
  if (cut && cut->is_number_integer() && cut->get<int64_t>() >= 0)
    return static_cast<uint64_t>(cut->get<int64_t>());
  return 0;
}

// A user message made only of tool results does not count as one the person asked.
bool has_text(const Message& message) {
  return std::any_of(message.parts.begin(), message.parts.end(),
                     [](const Part& p) { return std::holds_alternative<TextPart>(p); });
}

}  // namespace

uint64_t context_size(const Part& part) {
  struct Size {
    uint64_t operator()(const TextPart& p) const { return p.text.size(); }
    // Tool input and opaque blocks count as their compact JSON text; all sizes are bytes, not
    // tokens.
    uint64_t operator()(const ToolUsePart& p) const { return to_json_text(p.input).size(); }
    uint64_t operator()(const ToolResultPart& p) const { return p.content.size(); }
    uint64_t operator()(const OpaquePart& p) const { return to_json_text(p.block).size(); }
  };
  return std::visit(Size{}, part);
}

uint64_t conversation_size(const std::vector<Message>& messages) {
  uint64_t size = 0;
  for (const Message& message : messages)
    for (const Part& part : message.parts)
      size += context_size(part);
  return size;
}

Result<CompactionResult> compact_conversation(Agent& agent, const Session& session,
                                              const std::vector<Message>& messages,
                                              const std::vector<StoredEvent>& events,
                                              std::stop_token cancel) {
  const uint64_t previous = previous_cut(events);
  auto latest_user = std::find_if(events.rbegin(), events.rend(),
                                  [](const StoredEvent& e) { return e.kind == kind::kMsgUser; });
  if (latest_user == events.rend())
    return CompactionResult::Unchanged;
  // A user message at seq 57 gives cut 56: the summary stands for events up to 56, and the user
  // message itself stays in the conversation.
  const uint64_t cut = latest_user->seq - 1;

  auto last_asked = std::find_if(messages.rbegin(), messages.rend(), [](const Message& m) {
    return m.role == Role::User && has_text(m);
  });
  if (last_asked == messages.rend())
    return CompactionResult::Unchanged;
  // Turns the reverse iterator into a forward index: with 5 messages and the match at index 3,
  // rend() - it is 4, so index is 3.
  const auto index = static_cast<size_t>(messages.rend() - last_asked - 1);
  // At most once per user message, and never while it opens the conversation.
  if (previous >= cut || index == 0)
    return CompactionResult::Unchanged;

  // The replaced span starts at the first message, so an earlier summary, which opens the
  // conversation, is folded into the new one.
  std::vector<Message> replaced(messages.begin(), messages.begin() + static_cast<ptrdiff_t>(index));
  const std::string covers = hash_hex(serialize_messages(replaced));
  providers::ChatRequest request;
  request.model = session.model;
  request.system = std::string(kSummarySystem);
  request.messages = std::move(replaced);
  request.messages.push_back(Message{Role::User, {TextPart{std::string(kSummaryPrompt)}}});
  request.max_tokens = kSummaryMaxTokens;

  const ModelCall call{agent.store, session.id, session.model, std::chrono::steady_clock::now()};
  Result<providers::ChatResponse> answer = agent.provider->complete(request, cancel);
  // The turn's own request then sees the stop.
  if (cancel.stop_requested())
    return CompactionResult::Unchanged;
  if (!answer)
    return tl::unexpected(record_model_failed(agent, call, answer.error()));

  // The usage is built before the summary is checked, so both the failure record and the summary
  // event carry it.
  JsonValue data = answer_usage(call, agent.prices, *answer, agent.clock());
  const std::string summary = joined_text(answer->parts);
  // A blank or whitespace-only answer records no cut, so a later turn may ask for a summary again.
  if (trim_white_space(summary).empty()) {
    TRY(record_model_failure(call, kNoSummaryError, std::move(data)));
    agent.publish(session.id);
    return CompactionResult::NoSummary;
  }
  data["up_to_seq"] = cut;
  data["covers"] = covers;
  // The text goes into a blob named by "summary", which SessionHistory::rebuild reads back.
  TRY(append_blob_event(agent.store, session.id, kind::kContextCompacted, "system", "summary",
                        summary, std::move(data)));
  agent.publish(session.id);
  return CompactionResult::Compacted;
}

}  // namespace brenvik::agent
