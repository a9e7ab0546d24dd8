#pragma once

// The price table and the cost of one model call. Prices are kept as integer micro-dollars per
// million tokens and every cost is an integer count of micro-dollars, so sums stay exact.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"
#include "base/result.h"
#include "core/providers/provider.h"

namespace brenvik::pricing {

// One validated row of the table.
struct Price {
  std::string model;  // matched byte for byte against the model an answer names
  int64_t from = 0;   // 00:00 UTC of the first day the row applies, ms since the epoch
  std::optional<uint64_t> cache_read;  // micro-dollars per million tokens
  std::optional<uint64_t> cache_write;
  uint64_t input = 0;
  uint64_t output = 0;
  bool operator==(const Price&) const = default;
};

struct PriceTable {
  std::string version;
  std::string currency;
  std::vector<Price> rows;  // in file order
  bool operator==(const PriceTable&) const = default;
};

inline constexpr std::string_view kPriced = "calculated";
inline constexpr std::string_view kUnpriced = "unpriced";

// The cost of one call in micro-dollars; all five amounts are 0 when it is unpriced.
struct CallCost {
  uint64_t input = 0;
  uint64_t cache_read = 0;
  uint64_t cache_write = 0;
  uint64_t output = 0;
  uint64_t total = 0;
  std::string currency;
  std::string pricing_version;
  std::string source;  // kPriced or kUnpriced

  // The object of the eight members, in sorted order.
  JsonValue to_value() const;
  bool operator==(const CallCost&) const = default;
};

// Reads and checks a price file. Errors: "the price file is not valid: {reader's message}",
// "the price file has a negative price for `{model}`" (prices are checked before the day),
// "`{from}` is not a date like 2026-01-31". The first bad row ends the parse.
Result<PriceTable> parse_prices(std::string_view text);

// The text of the table the program carries.
std::string_view shipped_price_text();

// The table the program carries, parsed once.
const PriceTable& shipped_prices();

// `prices.json` in the data home, or the shipped table when there is no such file. Any other
// read failure is "cannot read prices.json: {why}"; a file that does not parse is its error.
Result<PriceTable> load_prices(const std::filesystem::path& data_home);

// Prices one answer at `now_ms`: the row of the answer's model with the latest `from` not after
// now (the last of equals), unpriced when there is none or when cache tokens were used and the
// row has no price for them. Never fails.
CallCost price_call(const PriceTable& table, const providers::ChatResponse& answer, int64_t now_ms);

// The usage-and-cost object of one call, as kind::kModelResponse and
// kind::kContextCompacted record it.
JsonValue usage_event_data(const providers::ChatResponse& answer, const CallCost& cost,
                           uint64_t ms);

// Micro-dollars per million tokens from a price written in dollars as a JSON number token:
// exact decimal arithmetic, halves away from zero, saturating at the largest 64-bit value.
// None when the token is negative (below zero) or not a number.
std::optional<uint64_t> micro_dollars_from_token(std::string_view token);

// Milliseconds since the epoch at 00:00 UTC of a day of the proleptic Gregorian calendar; none
// when the month has no such day or the figure does not fit 64 bits.
std::optional<int64_t> day_ms(int64_t year, int64_t month, int64_t day);

}  // namespace brenvik::pricing
