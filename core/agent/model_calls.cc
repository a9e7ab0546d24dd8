/*
 * Turns one model call into a ledger event: an answer becomes a response event whose data is its
 * priced usage, and a failure becomes a failed event that carries its error text. The call's
 * asked_at is the only clock these records read, through elapsed_ms, so the milliseconds recorded
 * cover the whole call.
 */
#include "core/agent/model_calls.h"

#include <utility>

#include "base/utf8.h"
#include "core/message.h"
#include "ledger/event_kinds.h"

namespace brenvik::agent {

uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start)
                .count();
  // A negative count is clamped to 0 before the unsigned cast, which would otherwise wrap it to a
  // huge value.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

JsonValue answer_usage(const ModelCall& call, const pricing::PriceTable& prices,
                       const providers::ChatResponse& answer, int64_t now_ms) {
  const pricing::CallCost cost = pricing::price_call(prices, answer, now_ms);
  return pricing::usage_event_data(answer, cost, elapsed_ms(call.asked_at));
}

Result<AppendedEvent> record_model_answer(const ModelCall& call,
                                          const providers::ChatResponse& answer, JsonValue usage) {
  Store store = call.store;
  return append_blob_event(store, call.session, kind::kModelResponse, "agent", "content",
                           serialize_parts(answer.parts), std::move(usage));
}

Result<AppendedEvent> record_model_failure(const ModelCall& call, std::string_view error,
                                           std::optional<JsonValue> usage) {
  JsonValue data = usage ? std::move(*usage)
                         : JsonValue{{"input_tokens", 0},
                                     {"model", call.model},
                                     {"ms", elapsed_ms(call.asked_at)},
                                     {"output_tokens", 0}};
  // The error replaces any "error" member the supplied usage carried, and is cut to
  // kEventErrorChars scalars so the event stays bounded.
  data["error"] = std::string(cut_scalars(error, kEventErrorChars));
  data["retry"] = false;
  Store store = call.store;
  return append_event(store, call.session, kind::kModelFailed, "agent", data);
}

}  // namespace brenvik::agent
