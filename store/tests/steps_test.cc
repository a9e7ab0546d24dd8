// Steps put together in one frame, and errors of the layers below passed on through the store.
#include <gtest/gtest.h>

#include "base/json_reader.h"
#include "store/ledger_reads.h"
#include "store/sessions.h"
#include "store/tests/state_fixture.h"
#include "store/tool_calls.h"

namespace brenvik::testing {
namespace {

using StepsTest = StateTest;

TEST_F(StepsTest, StepsInOneFrameSeeEachOtherAndFailTogether) {
  std::string session = add_session();
  uint64_t head = head_seq();

  // Proposed and approved in one transaction: the second step reads what the first wrote.
  auto approved = store().write([&](StoreTransaction& tx) -> Result<ToolCall> {
    TRY(propose_tool_call(tx, session, "c1", "read_file", "{}", "read"));
    TRY(transition_tool_call(tx, "c1", {"proposed"}, kCallApproved, "policy.decided", "system",
                             JsonValue::object()));
    return get_tool_call(tx, "c1");
  });
  ASSERT_TRUE(approved) << approved.error().message();
  EXPECT_EQ(approved->state, kCallApproved);
  EXPECT_EQ(head_seq(), head + 2);

  // A later step's refusal takes back the earlier steps of its frame, events included.
  head = head_seq();
  auto refused = store().write([&](StoreTransaction& tx) -> Result<void> {
    TRY(propose_tool_call(tx, session, "c2", "read_file", "{}", "read"));
    TRY(change_mode(tx, session, "read_only"));
    TRY(transition_tool_call(tx, "c2", {"approved"}, kCallExecuting, "tool.started", "agent",
                             JsonValue::object()));
    return {};
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "invalid state: call c2 is proposed, expected one of [\"approved\"]");
  EXPECT_EQ(head_seq(), head);
  EXPECT_EQ(get_tool_call(store(), "c2").error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(get_session(store(), session)->mode, "ask");

  // The reading frame gives the same answers as the steps inside a writing one.
  auto head_read = store().snapshot([](StoreTransaction& tx) { return ledger_head(tx); });
  ASSERT_TRUE(head_read && *head_read);
  EXPECT_EQ(**head_read, ledger_head(store()).value());
}

// An Error of a lower layer passes through a store operation keeping its text and its kind; a
// store NotFound is ErrorKind::NotFound.
TEST_F(StepsTest, ErrorsCrossTheStoreWithTheirKind) {
  auto parsed = [](std::string_view text) -> Result<JsonValue> { return TRY(parse_json(text)); };
  auto broken = parsed("{\"a\":");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), parse_json("{\"a\":").error().message());
  EXPECT_EQ(broken.error().kind(), ErrorKind::InvalidInput);

  auto missing = [&]() -> Result<ToolCall> { return TRY(get_tool_call(store(), "nope")); }();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "not found: tool call nope");
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);

  auto refused = [&]() -> Result<void> {
    TRY(transition_tool_call(store(), "nope", {"proposed"}, kCallApproved, "x", "system",
                             JsonValue::array()));
    return {};
  }();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "event data must be a JSON object");
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidInput);
}

}  // namespace
}  // namespace brenvik::testing
