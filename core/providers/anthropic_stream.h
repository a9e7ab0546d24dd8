#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/providers/answer_stream.h"
#include "core/providers/stream_limits.h"

namespace brenvik::providers {

// Rebuilds one answer from the events of a Messages API stream, handing text to the sink as it
// comes. Unknown events, unknown deltas and events for positions without a block are ignored.
class AnthropicStream final : public AnswerStream {
 public:
  // Fails on an "error" event, on tool arguments that are not JSON at their block's stop, on a
  // block index far past the blocks so far, and on an answer past the size bounds (every block,
  // delta, signature and usage object kept counts).
  Result<void> apply(const JsonView& event, const TextSink& sink) override;
  using AnswerStream::apply;

  // The answer; fails with kAnswerCutShort when no "message_stop" came or a tool's arguments were
  // still arriving. A tool block without a stop event keeps the input of its start event.
  Result<ChatResponse> finish() const override;

 private:
  Result<void> start_block(size_t position, const JsonView& event);
  Result<void> apply_delta(size_t position, const JsonView& event, const TextSink& sink);
  Result<void> finish_tool_input(size_t position);

  std::vector<JsonValue> m_blocks;
  std::vector<std::string> m_partial_inputs;  // as long as m_blocks
  std::string m_model;
  std::string m_stop;
  bool m_ended = false;  // "message_stop" came
  std::optional<std::string> m_message_id;
  JsonValue m_usage = JsonValue::object();
  AnswerBytes m_bytes;
};

}  // namespace brenvik::providers
