/*
 * Tests that record_model_answer and record_model_failure append "model.response" and
 * "model.failed" events to a session, and that usage_report totals them. The fixture starts one
 * session in SetUp, builds a ModelCall for it and reads back the newest event. An answer's parts
 * go into a blob whose hash the event keeps under "content", beside the priced usage. A failure
 * carries zero tokens and a shortened error, or the answer's usage plus the error when usage is
 * given.
 */
#include "core/agent/model_calls.h"

#include <gtest/gtest.h>

#include "core/agent/usage.h"
#include "core/message.h"
#include "store/ledger_reads.h"
#include "store/sessions.h"
#include "store/tests/test_store.h"

namespace brenvik::agent {
namespace {

class ModelCallsTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    m_session = start_session(store(), "t", "/w", "ask", "mock", "m").value().id;
  }

  ModelCall call() {
    // The asked model differs from the "served-model" that answer() returns, so a test can tell
    // which name an event keeps.
    return ModelCall{store(), m_session, "asked-model", std::chrono::steady_clock::now()};
  }

  StoredEvent last_event() {
    // back() needs at least one event, so this is only called after a record has succeeded.
    auto events = events_since(store(), m_session, 0).value();
    return events.back();
  }

  std::string m_session;
};

providers::ChatResponse answer() {
  providers::ChatResponse out;
  out.parts = {TextPart{"notes"}};
  out.stop = "end_turn";
  out.usage = {.input = 1000, .output = 200, .cache_read = 0, .cache_write = 0, .reasoning = {}};
  out.model = "served-model";
  return out;
}

TEST_F(ModelCallsTest, AnAnswerKeepsItsPartsAsABlobAndItsPricedUsage) {
  const ModelCall c = call();
  JsonValue usage = answer_usage(c, pricing::shipped_prices(), answer(), 0);
  // The event later holds null here too, which shows the usage object is written as it is given.
  usage["vertical"] = nullptr;
  ASSERT_TRUE(record_model_answer(c, answer(), usage));

  StoredEvent event = last_event();
  EXPECT_EQ(event.kind, "model.response");
  EXPECT_EQ(event.actor, "agent");
  const std::string hash = event.data.at("content").get<std::string>();
  EXPECT_EQ(get_blob(store(), hash).value(), serialize_parts(answer().parts));
  for (const char* member : {"model", "stop", "input_tokens", "output_tokens", "cost",
                             "cost_micro_usd", "request_id", "retry", "vertical"})
    EXPECT_EQ(event.data.at(member), usage.at(member)) << member;
  EXPECT_EQ(event.data.at("model"), "served-model");

  UsageTotals totals = usage_report(store(), m_session).value();
  EXPECT_EQ(totals.calls, 1u);
  EXPECT_EQ(totals.input_tokens, 1000u);
  EXPECT_EQ(totals.output_tokens, 200u);
}

TEST_F(ModelCallsTest, AFailureIsRecordedWithoutTokensOrWithTheAnswersUsage) {
  const std::string long_error(400, 'e');
  // The 400-character error comes back cut to its first 300 characters.
  ASSERT_TRUE(record_model_failure(call(), long_error));
  StoredEvent bare = last_event();
  EXPECT_EQ(bare.kind, "model.failed");
  EXPECT_EQ(bare.actor, "agent");
  // The six members are error, model, both token counts, retry and ms.
  EXPECT_EQ(bare.data.size(), 6u) << bare.data;
  EXPECT_EQ(bare.data.at("error"), std::string(300, 'e'));
  EXPECT_EQ(bare.data.at("model"), "asked-model");
  EXPECT_EQ(bare.data.at("input_tokens"), 0);
  EXPECT_EQ(bare.data.at("output_tokens"), 0);
  EXPECT_EQ(bare.data.at("retry"), false);
  EXPECT_TRUE(bare.data.at("ms").is_number_unsigned());

  const ModelCall c = call();
  JsonValue usage = answer_usage(c, pricing::shipped_prices(), answer(), 0);
  ASSERT_TRUE(record_model_failure(c, "no summary", usage));
  StoredEvent answered = last_event();
  EXPECT_EQ(answered.kind, "model.failed");
  usage["error"] = "no summary";
  EXPECT_EQ(answered.data, usage);

  UsageTotals totals = usage_report(store(), m_session).value();
  // Both failures count as calls and as failed calls, but only the second adds the answer's 1000
  // input tokens.
  EXPECT_EQ(totals.calls, 2u);
  EXPECT_EQ(totals.failed_calls, 2u);
  EXPECT_EQ(totals.input_tokens, 1000u);
}

}  // namespace
}  // namespace brenvik::agent
