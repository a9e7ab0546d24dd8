#pragma once

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/result.h"
#include "core/providers/provider.h"

namespace brenvik::providers {

// The error of a stream that ends before the service's own end of the answer: what arrived is
// never used, since a tool's arguments may still have been on their way.
inline constexpr std::string_view kAnswerCutShort =
    "the model's answer ended before it was complete";

// One service's wire format: rebuilds one answer from the JSON values of its event stream.
class AnswerStream {
 public:
  virtual ~AnswerStream() = default;

  // Applies one event; the text it carries goes to the sink. A failure ends the call.
  virtual Result<void> apply(const JsonView& event, const TextSink& sink) = 0;

  // The same for an event held as a value.
  Result<void> apply(const JsonValue& event, const TextSink& sink) {
    JsonTape tape;
    TRY(tape.read(to_json_text(event)));
    return apply(tape.root(), sink);
  }

  // The stream's "[DONE]" line, which only some services send.
  virtual void apply_done() {}

  // The answer rebuilt from the events; fails with kAnswerCutShort (kind Io) when the service's
  // end of the answer has not arrived.
  virtual Result<ChatResponse> finish() const = 0;
};

}  // namespace brenvik::providers
