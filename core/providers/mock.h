#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "core/providers/provider.h"

namespace brenvik::providers {

// One tool call of a script step.
struct ScriptTool {
  std::string name;
  JsonValue input;
};

// One scripted answer.
struct ScriptStep {
  std::optional<std::string> text;  // streamed word by word
  std::vector<ScriptTool> tools;
  JsonValue usage;                  // only an object is read
  std::optional<std::string> fail;  // the call fails with exactly this text
};

// Reads a script: a JSON array of steps. Unknown members are skipped; a missing required member,
// a member given twice or a value of the wrong kind fails the whole script with the JSON
// reader's message.
Result<std::vector<ScriptStep>> parse_script(std::string_view text);

// A Provider that answers from a script: each call, stream or complete, takes the next step.
// The request is not looked at.
class MockProvider final : public Provider {
 public:
  MockProvider(std::vector<ScriptStep> steps, uint64_t word_delay_ms);

  std::string_view name() const override { return "mock"; }
  Result<ChatResponse> stream(const ChatRequest& request, const TextSink& sink,
                              std::stop_token stop = {}) override;

 private:
  std::optional<ScriptStep> take_step() EXCLUDES(m_mutex);

  Mutex m_mutex;
  std::deque<ScriptStep> m_script GUARDED_BY(m_mutex);
  std::chrono::milliseconds m_word_delay;
};

}  // namespace brenvik::providers
