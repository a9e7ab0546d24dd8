#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/providers/answer_stream.h"
#include "core/providers/stream_limits.h"

namespace brenvik::providers {

// Rebuilds one answer from the chunks of a streamed chat completion, handing text to the sink as
// it comes. The first choice of each chunk is read; the last usage object counts.
class OpenAiStream final : public AnswerStream {
 public:
  // Fails only on a tool-call index far past the calls so far or an answer past the size bounds.
  Result<void> apply(const JsonView& chunk, const TextSink& sink) override;
  using AnswerStream::apply;

  // Marks the end the "[DONE]" line gives.
  void apply_done() override { m_done = true; }

  // Fails with kAnswerCutShort when neither a finish reason nor "[DONE]" came. Else the answer:
  // its text, then one tool use a call (a call without an id gets a fresh one,
  // without arguments an empty object). Fails with "model returned invalid tool arguments: {}"
  // when a call's arguments are not JSON.
  Result<ChatResponse> finish() const override;

 private:
  struct ToolCall {
    std::string id;
    std::string name;
    std::string arguments;
  };

  std::string m_text;
  std::vector<ToolCall> m_tool_calls;
  std::string m_finish_reason;
  bool m_finished = false;  // a finish reason came
  bool m_done = false;      // "[DONE]" came
  std::string m_model;
  std::optional<std::string> m_id;
  JsonValue m_usage;  // null until a usage object comes
  AnswerBytes m_bytes;
};

}  // namespace brenvik::providers
