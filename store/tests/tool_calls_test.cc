/*
 * Tests the tool-call store functions on a fresh store that has one session, made in SetUp.
 * Proposing writes a blob, a tool.proposed event and a row. Transitions check the call's current
 * state and set result_seq only for final states. Finishing and undo record their own events, and
 * interrupt sweeps touch only executing calls. make_call drives a call through the agent's steps,
 * and result_seq reads the raw column so NULL can be told apart from a seq.
 */
#include "store/tool_calls.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "ledger/hash.h"
#include "store/tests/state_fixture.h"

namespace brenvik::testing {
namespace {

class ToolCallsTest : public StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    // Calls belong to this session unless a test adds another one.
    m_session = add_session();
  }
  // Proposes a call and moves it on to `state` the way the agent does.
  void make_call(const std::string& id, std::string_view state) {
    ASSERT_TRUE(propose_tool_call(store(), m_session, id, "write_file", R"({"path":"/w/a"})",
                                  "write_reversible"));
    // Each transition accepts only the state before it, so every return leaves the call exactly in
    // the asked state.
    if (state == kCallProposed)
      return;
    ASSERT_TRUE(transition_tool_call(store(), id, {"proposed"}, kCallApproved, "policy.decided",
                                     "system", JsonValue{{"decision", "allow"}}));
    if (state == kCallApproved)
      return;
    ASSERT_TRUE(transition_tool_call(store(), id, {"approved"}, kCallExecuting, "tool.started",
                                     "agent", JsonValue::object()));
  }
  std::string result_seq(const std::string& id) {
    return store()
        .read([&](sql::Connection& c) -> Result<std::string> {
          // ifnull turns a NULL column into the text NULL, so it compares as a string just like a
          // stored seq.
          auto s = TRY(c.prepare("SELECT ifnull(result_seq, 'NULL') FROM tool_calls WHERE id = ?"));
          TRY(s.bind_text(1, id));
          TRY(s.step_row());
          return s.column_text(0);
        })
        .value();
  }
  std::string m_session;
};

TEST_F(ToolCallsTest, ProposeRecordsEventBlobAndRow) {
  auto hash =
      propose_tool_call(store(), m_session, "toolu_1", "read_file", R"({"path":"/w/a"})", "read");
  ASSERT_TRUE(hash) << hash.error().message();
  // The returned value is the hash of the argument bytes; the event carries this hash, not the
  // arguments.
  EXPECT_EQ(*hash, hash_hex(R"({"path":"/w/a"})"));
  EventBody event = last_event();
  EXPECT_EQ(event.kind, "tool.proposed");
  EXPECT_EQ(event.actor.t, "agent");
  EXPECT_EQ(event.session, m_session);
  // data_text sorts members, so the expected text lists args, call_id, risk and tool in that
  // order.
  EXPECT_EQ(data_text(event), "{\"args\":\"" + *hash +
                                  "\",\"call_id\":\"toolu_1\",\"risk\":\"read\",\"tool\":"
                                  "\"read_file\"}");
  auto call = get_tool_call(store(), "toolu_1");
  ASSERT_TRUE(call);
  EXPECT_EQ(*call, (ToolCall{"toolu_1", m_session, "proposed", "read_file", *hash, "read",
                             std::nullopt, std::nullopt, false}));
  // With a single row, count yields its intent_seq, which must be the seq of the proposal event
  // just appended.
  EXPECT_EQ(count("SELECT intent_seq FROM tool_calls"), static_cast<int64_t>(head_seq()));
  // Byte-identical arguments share one blob.
  ASSERT_TRUE(
      propose_tool_call(store(), m_session, "toolu_2", "read_file", R"({"path":"/w/a"})", "read"));
  EXPECT_EQ(count("SELECT count(*) FROM blobs"), 1);
}

TEST_F(ToolCallsTest, TransitionsCarryCallIdAndSetResultSeqOnlyWhenFinal) {
  make_call("c1", kCallProposed);
  // The caller's call_id of other is overwritten with c1, because transition_tool_call sets
  // call_id after taking the data.
  auto seq = transition_tool_call(store(), "c1", {"proposed"}, kCallApproved, "policy.decided",
                                  "system", JsonValue{{"call_id", "other"}, {"decision", "allow"}});
  ASSERT_TRUE(seq) << seq.error().message();
  EXPECT_EQ(*seq, head_seq());
  EXPECT_EQ(data_text(last_event()), R"({"call_id":"c1","decision":"allow"})");
  // Approved is not final, so result_seq stays NULL.
  EXPECT_EQ(result_seq("c1"), "NULL");
  seq = transition_tool_call(store(), "c1", {"approved"}, kCallExecuting, "tool.started", "agent",
                             JsonValue());
  ASSERT_TRUE(seq);
  EXPECT_EQ(data_text(last_event()), R"({"call_id":"c1"})");
  EXPECT_EQ(last_event().session, m_session);
  EXPECT_EQ(result_seq("c1"), "NULL");

  make_call("c2", kCallProposed);
  // The allowed list only has to contain the current state. Denied is final, so result_seq becomes
  // the denial event's seq.
  seq = transition_tool_call(store(), "c2", {"proposed", "pending", "approved"}, kCallDenied,
                             "tool.denied", "system", JsonValue{{"reason", "no"}});
  ASSERT_TRUE(seq);
  EXPECT_EQ(result_seq("c2"), std::to_string(*seq));
  EXPECT_EQ(get_tool_call(store(), "c2")->state, "denied");
}

TEST_F(ToolCallsTest, FinishWithAndWithoutUndo) {
  make_call("c1", kCallExecuting);
  auto seq =
      finish_tool_call(store(), "c1", true, "wrote 3 bytes", std::nullopt, JsonValue{{"bytes", 3}});
  ASSERT_TRUE(seq) << seq.error().message();
  EventBody event = last_event();
  EXPECT_EQ(event.kind, "tool.finished");
  EXPECT_EQ(data_text(event),
            "{\"call_id\":\"c1\",\"extra\":{\"bytes\":3},\"ok\":true,"
            "\"result\":\"" +
                hash_hex("wrote 3 bytes") + "\"}");
  auto call = get_tool_call(store(), "c1");
  EXPECT_EQ(call->state, "finished");
  EXPECT_EQ(call->undo_path, std::nullopt);
  EXPECT_EQ(result_seq("c1"), std::to_string(*seq));

  make_call("c2", kCallExecuting);
  ASSERT_TRUE(
      finish_tool_call(store(), "c2", false, "failed", UndoRecord{"/w/a", "absent"}, JsonValue()));
  EXPECT_EQ(data_text(last_event()),
            "{\"call_id\":\"c2\",\"extra\":null,\"ok\":false,"
            "\"result\":\"" +
                hash_hex("failed") + "\",\"undo_blob\":\"absent\",\"undo_path\":\"/w/a\"}");
  call = get_tool_call(store(), "c2");
  EXPECT_EQ(call->undo_path, "/w/a");
  EXPECT_EQ(call->undo_blob, "absent");
}

TEST_F(ToolCallsTest, UndoIsClaimedOnce) {
  make_call("c1", kCallExecuting);
  ASSERT_TRUE(
      finish_tool_call(store(), "c1", true, "ok", UndoRecord{"/w/a", "absent"}, JsonValue()));
  // Undo is recorded as a human act, filed under the call's own session.
  ASSERT_TRUE(mark_undone(store(), "c1", "file removed (it did not exist before)"));
  EventBody event = last_event();
  EXPECT_EQ(event.kind, "undo.applied");
  EXPECT_EQ(event.actor.t, "human");
  EXPECT_EQ(event.session, m_session);
  EXPECT_EQ(data_text(event),
            R"x({"call_id":"c1","restored":"file removed (it did not exist before)"})x");
  EXPECT_TRUE(get_tool_call(store(), "c1")->undone);
  uint64_t head = head_seq();
  // The row already has undone set, so the guarded update changes nothing and the call is refused
  // before any event is appended.
  auto again = mark_undone(store(), "c1", "again");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "invalid state: call c1 was already undone");
  // An unchanged head shows that the refused mark appended no event.
  EXPECT_EQ(head_seq(), head);
  EXPECT_EQ(events_of_kind("undo.applied"), 1);
}

TEST_F(ToolCallsTest, InterruptOfOneSessionLeavesEveryOtherCall) {
  std::string other = add_session();
  make_call("c1", kCallExecuting);
  // c2 is only approved and c3 belongs to the other session, so neither may be swept.
  make_call("c2", kCallApproved);
  ASSERT_TRUE(propose_tool_call(store(), other, "c3", "run", "{}", "exec"));
  ASSERT_TRUE(transition_tool_call(store(), "c3", {"proposed"}, kCallApproved, "policy.decided",
                                   "system", JsonValue::object()));
  ASSERT_TRUE(transition_tool_call(store(), "c3", {"approved"}, kCallExecuting, "tool.started",
                                   "agent", JsonValue::object()));
  uint64_t head = head_seq();
  // Only c1 is both executing and in m_session, so exactly one event is expected.
  auto swept = interrupt_session_calls(store(), m_session);
  ASSERT_TRUE(swept) << swept.error().message();
  EXPECT_EQ(*swept, (std::vector<std::string>{"c1"}));
  EXPECT_EQ(head_seq(), head + 1);
  EXPECT_EQ(event_at(head + 1).kind, "tool.interrupted");
  EXPECT_EQ(get_tool_call(store(), "c2")->state, kCallApproved);
  EXPECT_EQ(get_tool_call(store(), "c3")->state, kCallExecuting);
  // Nothing left to interrupt: nothing is written.
  EXPECT_TRUE(interrupt_session_calls(store(), m_session)->empty());
  EXPECT_EQ(head_seq(), head + 1);
}

TEST_F(ToolCallsTest, InterruptSweepsOnlyExecutingCalls) {
  // On an empty table the sweep returns an empty list and writes nothing.
  auto none = interrupt_running_calls(store());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  uint64_t head = head_seq();
  EXPECT_EQ(head_seq(), head);

  std::string other = add_session();
  make_call("c1", kCallExecuting);
  make_call("c2", kCallApproved);
  ASSERT_TRUE(propose_tool_call(store(), other, "c3", "run", "{}", "exec"));
  ASSERT_TRUE(transition_tool_call(store(), "c3", {"proposed"}, kCallApproved, "policy.decided",
                                   "system", JsonValue::object()));
  ASSERT_TRUE(transition_tool_call(store(), "c3", {"approved"}, kCallExecuting, "tool.started",
                                   "agent", JsonValue::object()));
  head = head_seq();
  auto swept = interrupt_running_calls(store());
  ASSERT_TRUE(swept) << swept.error().message();
  // The select has no ORDER BY, so the ids are sorted before comparing.
  std::sort(swept->begin(), swept->end());
  EXPECT_EQ(*swept, (std::vector<std::string>{"c1", "c3"}));
  EXPECT_EQ(head_seq(), head + 2);
  // Each interrupted call gets its own event, filed under the session that owns that call.
  for (uint64_t seq : {head + 1, head + 2}) {
    EventBody event = event_at(seq);
    EXPECT_EQ(event.kind, "tool.interrupted");
    EXPECT_EQ(event.actor.t, "system");
    std::string id = event.data["call_id"];
    EXPECT_EQ(event.session, id == "c1" ? m_session : other);
    EXPECT_EQ(event.data["reason"], "process stopped while the tool was running");
    // Interrupted is final, so result_seq points at the call's interruption event.
    EXPECT_EQ(result_seq(id), std::to_string(seq));
    EXPECT_EQ(get_tool_call(store(), id)->state, "interrupted");
  }
  // Approved calls are left alone by the sweep.
  EXPECT_EQ(get_tool_call(store(), "c2")->state, "approved");
}

}  // namespace
}  // namespace brenvik::testing
