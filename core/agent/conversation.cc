#include "core/agent/conversation.h"

#include <algorithm>
#include <unordered_set>

#include "core/providers/json_access.h"
#include "store/ledger_reads.h"

namespace brenvik::agent {

namespace {

// A non-negative integer member, else 0.
uint64_t cut_point(const JsonValue& data) {
  const JsonValue* cut = member(data, "up_to_seq");
  if (cut && cut->is_number_unsigned())
    return cut->get<uint64_t>();
  if (cut && cut->is_number_integer() && cut->get<int64_t>() >= 0)
    return static_cast<uint64_t>(cut->get<int64_t>());
  return 0;
}

bool is_true(const JsonValue& data, std::string_view key) {
  const JsonValue* value = member(data, key);
  return value && value->is_boolean() && value->get<bool>();
}

Message user_text(std::string text) {
  return Message{Role::User, {TextPart{std::move(text)}}};
}

}  // namespace

Result<std::vector<Message>> load_conversation(Store& store, const std::string& session) {
  std::vector<StoredEvent> events = TRY(events_since(store, session, 0));
  std::vector<Message> messages;

  uint64_t cut = 0;
  auto compacted = std::find_if(events.rbegin(), events.rend(),
                                [](const StoredEvent& e) { return e.kind == "context.compacted"; });
  if (compacted != events.rend()) {
    cut = cut_point(compacted->data);
    std::string summary = TRY(blob_text(store, string_or_empty(compacted->data, "summary")));
    messages.push_back(user_text(std::string(kSummaryHeading) + summary));
  }

  for (const StoredEvent& event : events) {
    if (event.seq <= cut)
      continue;
    const JsonValue& data = event.data;
    if (event.kind == "msg.user") {
      messages.push_back(user_text(TRY(blob_text(store, string_or_empty(data, "content")))));
    } else if (event.kind == "model.response") {
      auto bytes = TRY(get_blob(store, string_or_empty(data, "content")));
      if (!bytes) {
        messages.push_back(Message{Role::Assistant, {TextPart{std::string(kRedactedText)}}});
        continue;
      }
      auto parts = parse_parts(*bytes);
      if (!parts)
        return fail("the answer of event " + std::to_string(event.seq) +
                    " cannot be read: " + parts.error().message());
      messages.push_back(Message{Role::Assistant, std::move(*parts)});
    } else if (event.kind == "tool.finished") {
      std::string content = TRY(blob_text(store, string_or_empty(data, "result")));
      push_tool_result(messages, ToolResultPart{string_or_empty(data, "call_id"),
                                                std::move(content), !is_true(data, "ok")});
    } else if (event.kind == "tool.denied") {
      const std::string* reason = string_member(data, "reason");
      push_tool_result(messages,
                       ToolResultPart{string_or_empty(data, "call_id"),
                                      "Not executed: " + (reason ? *reason : "denied"), true});
    } else if (event.kind == "tool.interrupted") {
      push_tool_result(messages, ToolResultPart{string_or_empty(data, "call_id"),
                                                std::string(kInterruptedResult), true});
    }
  }
  return messages;
}

void push_tool_result(std::vector<Message>& messages, ToolResultPart part) {
  if (!messages.empty() && messages.back().role == Role::User &&
      std::all_of(messages.back().parts.begin(), messages.back().parts.end(),
                  [](const Part& p) { return std::holds_alternative<ToolResultPart>(p); })) {
    messages.back().parts.emplace_back(std::move(part));
    return;
  }
  messages.push_back(Message{Role::User, {std::move(part)}});
}

std::vector<ToolUsePart> unanswered_tool_calls(const std::vector<Message>& messages) {
  auto last = std::find_if(messages.rbegin(), messages.rend(),
                           [](const Message& m) { return m.role == Role::Assistant; });
  if (last == messages.rend())
    return {};
  std::unordered_set<std::string> answered;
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

}  // namespace brenvik::agent
