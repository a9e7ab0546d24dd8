#include <cstdint>
#include <string_view>
#include <vector>

#include "base/json_reader.h"
#include "base/result.h"
#include "core/agent/limits.h"
#include "ledger/event_kinds.h"

// The data of a kind::kLimitSet or a model call as the ledger holds it: reading a limit never
// crashes, and sums made from any data only grow, saturating rather than wrapping.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brenvik;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = parse_json(text);
  if (!value)
    return 0;
  auto limit = agent::parse_limit(*value);

  agent::Spending spent;
  std::vector<StoredEvent> events;
  for (int i = 0; i < 3; ++i) {
    agent::Spending before = spent;
    events.push_back(StoredEvent{1, 0, std::string("s_1"),
                                 std::string(i == 1 ? kind::kModelFailed : kind::kModelResponse),
                                 "agent", *value, ""});
    agent::add_spending(spent, events.back());
    if (spent.calls != before.calls + 1 || spent.input_tokens < before.input_tokens ||
        spent.cost_micro_usd < before.cost_micro_usd || spent.tokens() < before.tokens() ||
        spent.ms < before.ms)
      fatal("a sum went down");
    if (i == 1 && spent.unpriced_calls != before.unpriced_calls)
      fatal("a failed call counted as unpriced");
  }
  // A schedule's scope counts only sessions that schedule started, which these events are not.
  if (limit && !limit->scope.starts_with("schedule:")) {
    auto why = agent::reached_reason(*limit, spent, "USD");
    // Every scope of these events counts all three: "day" by their time, any other by session.
    agent::LimitStatus status = agent::limit_status(*limit, events, "s_1", "USD", 0);
    if (why != status.why || why.has_value() != (status.state == "reached") ||
        status.spent_calls != 3 || status.spent_cost != spent.cost_micro_usd)
      fatal("the status disagrees with the sums");
  }
  return 0;
}
