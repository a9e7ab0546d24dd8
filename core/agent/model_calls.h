#pragma once

// What the ledger keeps of one model call: its answer with the usage and cost that the spending
// limits count, or its failure. The agent's turns and summaries and the skill builder's chapters
// all record their calls here, so that every call is counted the same way.
//
//   ModelCall call{store, session, model, std::chrono::steady_clock::now()};
//   auto answer = provider.complete(request, stop);
//   if (!answer)
//     TRY(record_model_failure(call, answer.error().message()));
//   else
//     TRY(record_model_answer(call, *answer, answer_usage(call, prices, *answer, now_ms())));

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_writer.h"
#include "base/result.h"
#include "core/pricing/prices.h"
#include "core/providers/provider.h"
#include "store/append.h"
#include "store/store.h"

namespace brenvik::agent {

// Error texts written into ledger events are cut to this many characters.
inline constexpr size_t kEventErrorChars = 300;

// One call to the model in a session, from the moment it was asked.
struct ModelCall {
  Store store;
  std::string session;
  std::string model;  // the model asked for, recorded with a failure
  std::chrono::steady_clock::time_point asked_at;
};

// Milliseconds since `start` on the monotonic clock; 0 if it reads earlier.
uint64_t elapsed_ms(std::chrono::steady_clock::time_point start);

// The answer's usage and cost: priced with `prices` at `now_ms`, with the call's time so far.
// The caller may add members before recording it.
JsonValue answer_usage(const ModelCall& call, const pricing::PriceTable& prices,
                       const providers::ChatResponse& answer, int64_t now_ms);

// Records the answer as kind::kModelResponse by the agent: its parts kept as the "content" blob,
// `usage` (from answer_usage) as its data.
Result<AppendedEvent> record_model_answer(const ModelCall& call,
                                          const providers::ChatResponse& answer, JsonValue usage);

// Records a failed call as kind::kModelFailed by the agent, not retried, its error text cut to 300
// characters: with `usage` when the model answered but not with what was asked, else with
// the model asked, the call's time and no tokens.
Result<AppendedEvent> record_model_failure(const ModelCall& call, std::string_view error,
                                           std::optional<JsonValue> usage = std::nullopt);

}  // namespace brenvik::agent
