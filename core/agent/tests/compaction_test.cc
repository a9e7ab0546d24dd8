/*
 * Checks that context_size counts only each part's payload bytes, and that conversation_size sums
 * them over all messages.
 */
#include "core/agent/compaction.h"

#include <gtest/gtest.h>

namespace brenvik::agent {
namespace {

TEST(ContextSize, EachPartCountsItsPayloadOnly) {
  // Bytes, not characters: é takes two bytes in UTF-8, so five letters give 6.
  EXPECT_EQ(context_size(TextPart{"héllo"}), 6u);
  // The input as compact JSON; id and name are not counted.
  EXPECT_EQ(context_size(ToolUsePart{"call_1", "read_file", JsonValue{{"path", "a b"}}}),
            std::string(R"({"path":"a b"})").size());
  EXPECT_EQ(context_size(ToolResultPart{"call_1", "12345", true}), 5u);
  EXPECT_EQ(context_size(OpaquePart{"anthropic", JsonValue{{"type", "thinking"}}}),
            std::string(R"({"type":"thinking"})").size());
  EXPECT_EQ(conversation_size({}), 0u);
  // 2 for "ab", 1 for "c" and 0 for the empty text; the result's id "x" adds nothing.
  EXPECT_EQ(
      conversation_size({Message{Role::User, {TextPart{"ab"}, ToolResultPart{"x", "c", false}}},
                         Message{Role::Assistant, {TextPart{""}}}}),
      3u);
}

}  // namespace
}  // namespace brenvik::agent
