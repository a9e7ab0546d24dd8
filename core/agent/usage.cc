/*
 * Sums a session's model-call events into usage totals. It also lists the status of each limit
 * covering the session, priced with the data home's price table.
 */
#include "core/agent/usage.h"

#include "core/pricing/prices.h"
#include "store/ledger_reads.h"

namespace brenvik::agent {

namespace {

JsonValue optional_value(const std::optional<uint64_t>& value) {
  // An absent count becomes JSON null.
  return value ? JsonValue(*value) : JsonValue(nullptr);
}

}  // namespace

JsonValue UsageTotals::to_value() const {
  return JsonValue{{"cache_read_tokens", optional_value(cache_read_tokens)},
                   {"cache_write_tokens", optional_value(cache_write_tokens)},
                   {"calls", calls},
                   {"cost_micro_usd", optional_value(cost_micro_usd)},
                   {"failed_calls", failed_calls},
                   {"input_tokens", input_tokens},
                   {"ms", ms},
                   {"output_tokens", output_tokens},
                   {"reasoning_tokens", optional_value(reasoning_tokens)}};
}

Result<UsageTotals> usage_report(Store& store, const std::string& session) {
  Spending spent;
  // events_since from 0 reads the session's whole ledger; only model-call kinds are counted,
  // through add_spending.
  for (const StoredEvent& event : TRY(events_since(store, session, 0)))
    if (is_model_call(event.kind))
      add_spending(spent, event);
  UsageTotals totals;
  totals.calls = spent.calls;
  totals.failed_calls = spent.failed_calls;
  totals.input_tokens = spent.input_tokens;
  totals.output_tokens = spent.output_tokens;
  totals.cache_read_tokens = spent.cache_read_tokens;
  totals.cache_write_tokens = spent.cache_write_tokens;
  totals.reasoning_tokens = spent.reasoning_tokens;
  totals.ms = spent.ms;
  // The cost is reported only when every counted call was priced; with three calls and one
  // unpriced, cost_micro_usd stays absent and to_value writes null.
  if (spent.unpriced_calls == 0)
    totals.cost_micro_usd = spent.cost_micro_usd;
  return totals;
}

Result<JsonValue> budget_report(Store& store, const std::filesystem::path& data_home,
                                const std::string& session, int64_t now_ms) {
  // The prices are loaded on each report, and a failed read is returned as the error.
  pricing::PriceTable prices = TRY(pricing::load_prices(data_home));
  JsonValue limits = JsonValue::array();
  for (const LimitStatus& status : TRY(limit_statuses(store, prices, session, now_ms)))
    limits.push_back(status.to_value());
  // limits stays an empty array when no limit covers the session.
  return JsonValue{{"currency", prices.currency}, {"limits", std::move(limits)}};
}

}  // namespace brenvik::agent
