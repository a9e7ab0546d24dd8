#pragma once

// What a session's model calls have used and cost, and how far each limit that covers it has
// come. Both are summed afresh from the ledger with the counting rules of the spending limits.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json_writer.h"
#include "base/result.h"
#include "core/agent/limits.h"
#include "store/store.h"

namespace brenvik::agent {

struct UsageTotals {
  uint64_t calls = 0;  // answers, failed calls and compaction summaries
  uint64_t failed_calls = 0;
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  std::optional<uint64_t> cache_read_tokens;  // absent when no counted event carries the count
  std::optional<uint64_t> cache_write_tokens;
  std::optional<uint64_t> reasoning_tokens;
  uint64_t ms = 0;
  std::optional<uint64_t> cost_micro_usd;  // absent as soon as one answer is unpriced

  // The nine members, sorted, absent values as null.
  JsonValue to_value() const;
  bool operator==(const UsageTotals&) const = default;
};

// Every model call of the session, at any time. An unknown session has zero counts.
Result<UsageTotals> usage_report(Store& store, const std::string& session);

// {"currency", "limits": the LimitStatus of each limit covering the session, in scope order},
// with the price table of the data home; a price file that cannot be read is the error.
Result<JsonValue> budget_report(Store& store, const std::filesystem::path& data_home,
                                const std::string& session, int64_t now_ms);

}  // namespace brenvik::agent
