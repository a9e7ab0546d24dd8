#include "core/agent/compaction.h"

namespace brenvik::agent {

uint64_t context_size(const Part& part) {
  struct Size {
    uint64_t operator()(const TextPart& p) const { return p.text.size(); }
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

Result<CompactionResult> compact_conversation(Agent&, const Session&, const std::vector<Message>&,
                                              std::stop_token) {
  return CompactionResult::Unchanged;
}

}  // namespace brenvik::agent
