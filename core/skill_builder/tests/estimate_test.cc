/*
 * Checks how estimate_skill_cost turns a document's chapters into token counts and a price.
 * Documents are built from chapters of a given byte length. The expected numbers follow one rule
 * per chapter. Input tokens are (chapter instructions + chapter bytes) / 4. Output tokens are
 * bytes / 8 + 200, capped at 4000. For the "mock" model, cost is input × 3 plus output × 15,
 * divided by one million. Models missing from the price table still get token counts but no cost.
 */
#include "core/skill_builder/estimate.h"

#include <gtest/gtest.h>

#include "core/skill_builder/tests/builder_fixture.h"
#include "core/skills/instructions.h"

namespace brenvik::skills {
namespace {

using testing::test_prices;
constexpr int64_t kNow = 1800000000000;  // 2027

// Every chapter has the same one-letter title and a body of `length` 'x' bytes, so only the
// lengths differ between cases.
Document document_of(std::vector<size_t> lengths) {
  Document document;
  document.title = "Doc";
  for (size_t length : lengths)
    document.chapters.push_back({"c", std::string(length, 'x')});
  return document;
}

TEST(SkillCostEstimate, TokensAndCost) {
  // The instructions sent with every chapter are counted as input, so their length is taken from
  // the same function the estimate uses, with no focus.
  const uint64_t instructions = chapter_instructions({"", "study", "technical", ""}).size();
  const auto estimate = estimate_skill_cost(document_of({40000, 80}), test_prices(), "mock",
                                            "study", "technical", "", kNow);
  // 40000 / 8 + 200 = 5200 is capped at 4000 output tokens, while 80 / 8 + 200 = 210; input
  // divides each chapter's total by 4 separately.
  const uint64_t input = (instructions + 40000) / 4 + (instructions + 80) / 4;
  EXPECT_EQ(estimate.input_tokens, input);
  EXPECT_EQ(estimate.output_tokens, 4000u + 210u);
  EXPECT_EQ(estimate.chapters, 2u);
  EXPECT_EQ(estimate.calls, 2u);
  EXPECT_EQ(estimate.currency, "USD");
  ASSERT_TRUE(estimate.cost);
  // Output 4210 tokens at 15 per million, input at 3 per million.
  EXPECT_DOUBLE_EQ(*estimate.cost, static_cast<double>(input * 3 + 4210 * 15) / 1e6);

  // The output estimate reaches its cap at 30,400 bytes.
  EXPECT_EQ(
      estimate_skill_cost(document_of({30399}), test_prices(), "mock", "study", "prose", "", kNow)
          .output_tokens,
      3799u + 200u);
  // 30400 / 8 + 200 is exactly 4000, the cap; one byte less gives 3799 + 200.
  EXPECT_EQ(
      estimate_skill_cost(document_of({30400}), test_prices(), "mock", "study", "prose", "", kNow)
          .output_tokens,
      4000u);
}

TEST(SkillCostEstimate, UnlistedModelsEmptyDocumentsAndFocus) {
  const auto unlisted = estimate_skill_cost(document_of({1000, 2000}), test_prices(), "other",
                                            "reference", "prose", "", kNow);
  EXPECT_FALSE(unlisted.cost);
  EXPECT_EQ(unlisted.chapters, 2u);
  EXPECT_GT(unlisted.input_tokens, 0u);
  // 1000 / 8 + 200 and 2000 / 8 + 200, computed even though the model has no price.
  EXPECT_EQ(unlisted.output_tokens, 125u + 200u + 250u + 200u);

  const auto empty =
      estimate_skill_cost(document_of({}), test_prices(), "mock", "study", "prose", "", kNow);
  // With no chapters the cost is zero rather than absent, and every count is zero.
  EXPECT_EQ(empty, (SkillCostEstimate{0.0, "USD", 0, 0, 0, 0}));

  const auto plain = estimate_skill_cost(document_of({5000, 5000, 5000}), test_prices(), "mock",
                                         "study", "prose", "", kNow);
  const auto focused = estimate_skill_cost(document_of({5000, 5000, 5000}), test_prices(), "mock",
                                           "study", "prose", std::string(200, 'f'), kNow);
  // A 200-character focus adds more than 50 tokens to each of the three chapters' instructions,
  // counting its own text at 4 bytes per token plus the focus line around it.
  EXPECT_GT(focused.input_tokens, plain.input_tokens + 3 * 40);
  // The focus changes only the input; output depends on chapter length alone.
  EXPECT_EQ(focused.output_tokens, plain.output_tokens);
  EXPECT_GT(*focused.cost, *plain.cost);
}

}  // namespace
}  // namespace brenvik::skills
