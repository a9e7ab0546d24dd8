/*
 * Parses any text as a price table and prices one synthetic call for each row's model and start.
 * An unpriced call must carry no amounts, and a priced call's total must equal the saturating sum
 * of its four amounts.
 */
#include <cstdint>
#include <limits>
#include <string_view>

#include "base/result.h"
#include "core/pricing/prices.h"

namespace {

// Caps at the maximum instead of wrapping around, so the expected total for huge amounts stays at
// UINT64_MAX rather than becoming a small number.
uint64_t add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

}  // namespace

// A price file from the person's data home: parsing never crashes, and every call priced with a
// table that passed keeps the cost's rules.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto table = brenvik::pricing::parse_prices(text);
  if (!table)
    return 0;
  for (const auto& row : table->rows) {
    brenvik::providers::ChatResponse answer;
    answer.model = row.model;
    // The usage counts grow with the input size, and the output count is close to the 64-bit limit
    // for short inputs, which pushes the cost arithmetic toward overflow. For example, size 1
    // gives input 1000003 and output UINT64_MAX/2.
    answer.usage.input = size * 1'000'003;
    answer.usage.output = std::numeric_limits<uint64_t>::max() / (size + 1);
    // Only sizes divisible by three have cache reads, so both the zero and the nonzero cache-read
    // paths get priced.
    answer.usage.cache_read = size % 3 == 0 ? 7 : 0;
    brenvik::pricing::CallCost cost = brenvik::pricing::price_call(*table, answer, row.from);
    if (cost.source == brenvik::pricing::kUnpriced) {
      if (cost.total != 0 || cost.input != 0 || cost.output != 0)
        brenvik::fatal("an unpriced call has amounts");
    } else if (cost.total !=
               add(add(cost.input, cost.cache_read), add(cost.cache_write, cost.output))) {
      brenvik::fatal("the total is not the sum of the amounts");
    }
  }
  return 0;
}
