/*
 * Estimates a build's cost before it runs by summing a per-chapter token guess, putting the totals
 * into one pretend response and pricing it with price_call.
 */
#include "core/skill_builder/estimate.h"

#include <algorithm>

#include "core/skills/instructions.h"

namespace brenvik::skills {

SkillCostEstimate estimate_skill_cost(const Document& document, const pricing::PriceTable& prices,
                                      std::string_view model, std::string_view mode,
                                      std::string_view kind, std::string_view focus,
                                      int64_t now_ms) {
  // The instructions are built from the same mode, kind and focus a build would use, with an empty
  // name.
  const uint64_t instructions =
      chapter_instructions({"", std::string(mode), std::string(kind), std::string(focus)}).size();
  SkillCostEstimate estimate;
  for (const DocumentChapter& chapter : document.chapters) {
    const uint64_t length = chapter.text.size();
    // With instructions of 2000 bytes and a chapter of 4500, this gives 6500 / 4 = 1625 input
    // tokens and min(562, 3800) + 200 = 762 output tokens.
    estimate.input_tokens += (instructions + length) / 4;
    estimate.output_tokens += std::min<uint64_t>(length / 8, 3800) + 200;
  }
  estimate.chapters = estimate.calls = document.chapters.size();

  providers::ChatResponse pretend;
  pretend.model = std::string(model);
  pretend.stop = std::string(providers::kStopEnd);
  pretend.usage.input = estimate.input_tokens;
  pretend.usage.output = estimate.output_tokens;
  const pricing::CallCost cost = pricing::price_call(prices, pretend, now_ms);
  // Only a priced result sets the cost, and totals are in millionths.
  if (cost.source == pricing::kPriced)
    estimate.cost = static_cast<double>(cost.total) / 1'000'000.0;
  estimate.currency = prices.currency;
  return estimate;
}

}  // namespace brenvik::skills
