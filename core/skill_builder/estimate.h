#pragma once
// What a skill build will roughly cost before it starts: one pretend call carrying the whole
// build's token estimate, priced like a real one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/documents/document.h"
#include "core/pricing/prices.h"

namespace brenvik::skills {

struct SkillCostEstimate {
  std::optional<double> cost;  // dollars; absent when the model is not priced
  std::string currency;
  uint64_t chapters = 0;
  uint64_t calls = 0;  // one per chapter
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  bool operator==(const SkillCostEstimate&) const = default;
};

// Per chapter of L bytes, with I the length of the chapter instructions: (I + L) / 4 input and
// min(L / 8, 3800) + 200 output tokens. `document` is read with its chapters merged as the builder
// sees them. Priced at `now_ms`. Never fails.
SkillCostEstimate estimate_skill_cost(const Document& document, const pricing::PriceTable& prices,
                                      std::string_view model, std::string_view mode,
                                      std::string_view kind, std::string_view focus,
                                      int64_t now_ms);

}  // namespace brenvik::skills
