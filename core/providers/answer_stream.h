#pragma once

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/result.h"
#include "core/providers/provider.h"

namespace brenvik::providers {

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

  // The answer rebuilt from the events so far.
  virtual Result<ChatResponse> finish() const = 0;
};

}  // namespace brenvik::providers
