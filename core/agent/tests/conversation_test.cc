/*
 * Tests how a session's event log becomes the model's messages. load_conversation rebuilds them
 * whole, and SessionHistory brings a kept copy up to date with refresh, which must give the same
 * list. open_tool_calls and unanswered_tool_calls find the last answer's calls that still lack a
 * result. The fixture's helpers record texts and answers as blobs. Several tests null every blob
 * directly in the database to see how removed content reads back.
 */
#include "core/agent/conversation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "store/append.h"
#include "store/tests/test_store.h"

namespace brenvik::agent {
namespace {

const std::string kSession = "s_0000000000000001";

ToolUsePart use(std::string id) {
  return ToolUsePart{std::move(id), "read_file", JsonValue{{"path", "a"}}};
}
ToolResultPart result(std::string id, std::string content, bool is_error = false) {
  return ToolResultPart{std::move(id), std::move(content), is_error};
}
Message user(std::vector<Part> parts) {
  return Message{Role::User, std::move(parts)};
}
Message assistant(std::vector<Part> parts) {
  return Message{Role::Assistant, std::move(parts)};
}

class ConversationTest : public testing::StoreTest {
 protected:
  // Records an event without a blob, with actor "system", and returns the new event's seq.
  uint64_t append(std::string_view kind, JsonValue data) {
    return append_event(store(), kSession, kind, "system", data).value().seq;
  }
  // Records an event whose payload is stored as a blob under key, with actor "agent". Returns the
  // seq, which compaction cases use as a cut point.
  uint64_t blob_event(std::string_view kind, std::string_view key, std::string_view payload,
                      JsonValue data = JsonValue::object()) {
    return append_blob_event(store(), kSession, kind, "agent", key, payload, std::move(data))
        .value()
        .seq;
  }
  uint64_t said(std::string_view text) { return blob_event("msg.user", "content", text); }
  uint64_t answered(const std::vector<Part>& parts) {
    return blob_event("model.response", "content", serialize_parts(parts));
  }
  std::vector<Message> load() {
    // A failed load is reported here and read as an empty list, so the caller's comparison fails
    // instead of the test crashing on value().
    auto messages = load_conversation(store(), kSession);
    EXPECT_TRUE(messages) << messages.error().message();
    return messages.value_or(std::vector<Message>{});
  }
};

TEST_F(ConversationTest, EventsBecomeMessages) {
  // One answer with four calls. a finishes with ok true. b's ok is the string "true", so its
  // result reads as an error. c's denial reason gets the prefix "Not executed: ". d's policy
  // decision adds nothing, and its interruption gives kInterruptedResult. After the later message,
  // a non-string reason reads as "denied" and a non-string call_id reads as empty. run.started and
  // unknown kinds add no message.
  said("read a and b");
  answered({TextPart{"ok"}, use("a"), use("b"), use("c"), use("d")});
  append("run.started", {{"run", "run_1"}});
  blob_event("tool.finished", "result", "A", {{"call_id", "a"}, {"ok", true}});
  blob_event("tool.finished", "result", "B", {{"call_id", "b"}, {"ok", "true"}});
  append("tool.denied", {{"call_id", "c"}, {"reason", "the user refused this action"}});
  append("policy.decided", {{"call_id", "d"}, {"decision", "ask"}});
  append("tool.interrupted", {{"call_id", "d"}});
  said("and now?");
  append("tool.denied", {{"call_id", "e"}, {"reason", 5}});
  blob_event("tool.finished", "result", "F", {{"call_id", 7}});
  append("other.kind", {{"call_id", "x"}});

  // The four results share one user message after the answer. e and F answer no call of that
  // answer, so they start a new message after the text one.
  EXPECT_EQ(load(), (std::vector<Message>{
                        user({TextPart{"read a and b"}}),
                        assistant({TextPart{"ok"}, use("a"), use("b"), use("c"), use("d")}),
                        user({result("a", "A"), result("b", "B", true),
                              result("c", "Not executed: the user refused this action", true),
                              result("d", std::string(kInterruptedResult), true)}),
                        user({TextPart{"and now?"}}),
                        user({result("e", "Not executed: denied", true), result("", "F", true)}),
                    }));
}

// A message recorded before some results of the last answer (calls the person approved are
// carried out once the next message is recorded): each result still follows its call, built
// whole or brought up to date event by event alike.
TEST_F(ConversationTest, AResultRecordedAfterALaterMessageFollowsItsCall) {
  // Read before any event, so each comparison below also checks that refresh applied every new
  // event just as the whole rebuild did.
  SessionHistory kept = SessionHistory::read(store(), kSession).value();
  auto both = [&]() {
    EXPECT_TRUE(kept.refresh(store()));
    auto built = kept.conversation(store());
    EXPECT_TRUE(built) << built.error().message();
    std::vector<Message> whole = load();
    EXPECT_EQ(built ? **built : std::vector<Message>{}, whole);
    return whole;
  };
  said("go");
  answered({use("a"), use("b")});
  append("tool.denied", {{"call_id", "b"}, {"reason", "r"}});
  said("next");
  // b was denied before the message, so only a is still open.
  EXPECT_EQ(unanswered_tool_calls(both()), (std::vector<ToolUsePart>{use("a")}));
  // a's result comes after "next", yet it is placed beside b's in the message right after the
  // answer, first as in the call order.
  blob_event("tool.finished", "result", "A", {{"call_id", "a"}, {"ok", true}});
  said("and more");
  EXPECT_EQ(both(), (std::vector<Message>{
                        user({TextPart{"go"}}),
                        assistant({use("a"), use("b")}),
                        user({result("a", "A"), result("b", "Not executed: r", true)}),
                        user({TextPart{"next"}}),
                        user({TextPart{"and more"}}),
                    }));
  EXPECT_TRUE(unanswered_tool_calls(both()).empty());

  // No result yet when the message came: the result starts its message right after the call.
  answered({use("c")});
  said("then");
  // c had no result when "then" was recorded, so its interruption opens a new user message between
  // the answer and "then".
  append("tool.interrupted", {{"call_id", "c"}});
  // A result of no call of the last answer joins the end, as before.
  append("tool.denied", {{"call_id", "z"}});
  std::vector<Message> messages = both();
  // Five messages from before, then the answer, c's result, "then" and z's result.
  ASSERT_EQ(messages.size(), 9u);
  EXPECT_EQ(std::vector<Message>(messages.begin() + 5, messages.end()),
            (std::vector<Message>{
                assistant({use("c")}),
                user({result("c", std::string(kInterruptedResult), true)}),
                user({TextPart{"then"}}),
                user({result("z", "Not executed: denied", true)}),
            }));
}

// Models that pair results with calls by position see them in the order of the calls, whatever
// the order in which they were recorded (a call the person approved runs after the next message
// closed the others), built whole or event by event alike.
TEST_F(ConversationTest, ResultsFollowTheOrderOfTheirCalls) {
  struct Case {
    std::string name;
    std::function<void()> record;   // after the answer that calls x then y (then z)
    std::vector<Message> expected;  // from that answer on
  };
  auto finished = [&](const std::string& id) {
    blob_event("tool.finished", "result", id, {{"call_id", id}, {"ok", true}});
  };
  auto denied = [&](const std::string& id) { append("tool.denied", {{"call_id", id}}); };
  const std::vector<Part> calls = {use("x"), use("y"), use("z")};
  // Set to the seq of "one" in each run, so the compaction case can cut just after it and keep
  // "go" and the answer.
  uint64_t first = 0;  // the first message's seq
  const Message in_order = user({result("x", "x"), result("y", "Not executed: denied", true),
                                 result("z", "Not executed: denied", true)});
  const Case cases[] = {
      {"in order",
       [&] {
         finished("x");
         denied("y");
         denied("z");
       },
       {in_order}},
      {"the first one last, after a message",
       [&] {
         denied("y");
         denied("z");
         said("next");
         finished("x");
       },
       {in_order, user({TextPart{"next"}})}},
      {"backwards",
       [&] {
         denied("z");
         denied("y");
         finished("x");
       },
       {in_order}},
      {"the middle one last",
       [&] {
         finished("x");
         denied("z");
         denied("y");
       },
       {in_order}},
      // A result of no call of the answer stays where it came, after those before it.
      {"beside a result of no call",
       [&] {
         // Expected order is x, y, w, z. x moves ahead of y to follow the call order, while w
         // stays after y, which was recorded before it.
         denied("y");
         denied("w");
         finished("x");
         denied("z");
       },
       {user({result("x", "x"), result("y", "Not executed: denied", true),
              result("w", "Not executed: denied", true),
              result("z", "Not executed: denied", true)})}},
      // Summarised up to the message before the answer: the answer is kept, and so is the order.
      {"after a compaction that kept the answer",
       [&] {
         denied("y");
         denied("z");
         said("next");
         blob_event("context.compacted", "summary", "s", {{"up_to_seq", first}});
         finished("x");
       },
       {in_order, user({TextPart{"next"}})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case calls open_fresh and then reads a new SessionHistory before recording, so the kept
    // copy is refreshed across every event of that case.
    open_fresh();
    SessionHistory kept = SessionHistory::read(store(), kSession).value();
    first = said("one");
    said("go");
    answered(calls);
    c.record();
    ASSERT_TRUE(kept.refresh(store()));
    auto built = kept.conversation(store());
    ASSERT_TRUE(built) << built.error().message();
    std::vector<Message> whole = load();
    EXPECT_EQ(**built, whole);
    // The answer is found by equality with the assistant message of the three calls, and only what
    // follows it is compared.
    auto answer = std::find(whole.begin(), whole.end(), assistant(calls));
    ASSERT_NE(answer, whole.end());
    EXPECT_EQ(std::vector<Message>(answer + 1, whole.end()), c.expected);
  }

  // An answer whose parts were removed calls nothing: its results stay as they were recorded.
  open_fresh();
  said("go");
  answered(calls);
  denied("y");
  finished("x");
  auto conn = testing::raw_connection(m_path);
  // With every blob nulled, the answer reads as a single "[redacted]" text with no calls, so
  // nothing is reordered. y's denial stays before x, whose content now reads "[redacted]" without
  // error.
  ASSERT_TRUE(conn.exec("UPDATE blobs SET data = NULL, redacted_at = 1"));
  EXPECT_EQ(load(),
            (std::vector<Message>{
                user({TextPart{"[redacted]"}}),
                assistant({TextPart{"[redacted]"}}),
                user({result("y", "Not executed: denied", true), result("x", "[redacted]")}),
            }));
}

TEST_F(ConversationTest, TheLatestCompactionCutsAndSummarises) {
  said("one");
  answered({TextPart{"1"}});
  // Only the latest compaction counts. Its summary opens the conversation after kSummaryHeading,
  // and events up to its up_to_seq are dropped. With the cut at kept - 1, the list resumes at
  // "two".
  blob_event("context.compacted", "summary", "first summary", {{"up_to_seq", 2}});
  uint64_t kept = said("two");
  answered({TextPart{"2"}});
  blob_event("context.compacted", "summary", "second summary", {{"up_to_seq", kept - 1}});
  answered({TextPart{"3"}});
  EXPECT_EQ(load(), (std::vector<Message>{
                        user({TextPart{std::string(kSummaryHeading) + "second summary"}}),
                        user({TextPart{"two"}}),
                        assistant({TextPart{"2"}}),
                        assistant({TextPart{"3"}}),
                    }));

  // A cut point that is not a non-negative integer counts from the start.
  blob_event("context.compacted", "summary", "s", {{"up_to_seq", -4}});
  EXPECT_EQ(load().size(), 6u);
  // A string cut point also counts from the start. With no summary blob, the summary text reads
  // "[redacted]".
  append("context.compacted", {{"up_to_seq", "3"}});  // no summary blob: "[redacted]"
  EXPECT_EQ(load().front(), user({TextPart{std::string(kSummaryHeading) + "[redacted]"}}));
}

TEST_F(ConversationTest, RemovedBlobsAndBrokenAnswers) {
  said("hi");
  answered({use("a")});
  auto conn = testing::raw_connection(m_path);
  ASSERT_TRUE(conn.exec("UPDATE blobs SET data = NULL, redacted_at = 1"));
  std::vector<Message> messages = load();
  EXPECT_EQ(messages, (std::vector<Message>{user({TextPart{"[redacted]"}}),
                                            assistant({TextPart{"[redacted]"}})}));
  // The redacted answer has no tool uses, so no call stays open.
  EXPECT_TRUE(unanswered_tool_calls(messages).empty());

  // A text part without its text field makes the whole load fail. The error names the event's seq
  // and carries the parser's message.
  uint64_t seq = blob_event("model.response", "content", R"([{"type":"text"}])");
  auto broken = load_conversation(store(), kSession);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(),
            "the answer of event " + std::to_string(seq) +
                " cannot be read: missing field `text` at line 1 column 16");
}

// The open calls read from the last answer and what followed it are those of the whole rebuilt
// conversation, whatever came before.
TEST_F(ConversationTest, OpenCallsReadFromTheLastAnswerAreThoseOfTheConversation) {
  struct Case {
    const char* name;
    std::function<void()> history;
    std::vector<ToolUsePart> open;
  };
  const Case cases[] = {
      {"nothing answered", [this] { said("hi"); }, {}},
      {"one of two calls answered",
       [this] {
         said("hi");
         answered({use("a"), TextPart{"and"}, use("b")});
         blob_event("tool.finished", "result", "B", {{"call_id", "b"}, {"ok", true}});
       },
       {use("a")}},
      {"denied and interrupted calls are answered",
       [this] {
         answered({use("a"), use("b"), use("c")});
         append("tool.denied", {{"call_id", "a"}, {"reason", "no"}});
         append("tool.interrupted", {{"call_id", "c"}});
       },
       {use("b")}},
      {"a result after a later message",
       [this] {
         answered({use("a"), use("b")});
         said("meanwhile");
         blob_event("tool.finished", "result", "A", {{"call_id", "a"}, {"ok", true}});
       },
       {use("b")}},
      {"an older answer's call is never open",
       [this] {
         answered({use("a")});
         answered({TextPart{"later"}});
       },
       {}},
      {"a result of an older answer's call answers nothing now",
       [this] {
         // This earlier result of a comes before the newest answer, so it does not answer that
         // answer's a.
         answered({use("a")});
         blob_event("tool.finished", "result", "A", {{"call_id", "a"}, {"ok", true}});
         answered({use("a"), use("b")});
         blob_event("tool.finished", "result", "B", {{"call_id", "b"}, {"ok", true}});
       },
       {use("a")}},
      {"a summary that covers the last answer",
       [this] {
         // A cut at the answer's own seq drops the answer, leaving nothing open.
         uint64_t at = answered({use("a")});
         blob_event("context.compacted", "summary", "s", {{"up_to_seq", at}});
       },
       {}},
      {"a summary before the last answer",
       [this] {
         uint64_t at = said("one");
         blob_event("context.compacted", "summary", "s", {{"up_to_seq", at}});
         answered({use("a")});
       },
       {use("a")}},
      {"an older summary that covered it is not the latest",
       [this] {
         uint64_t at = answered({use("a")});
         blob_event("context.compacted", "summary", "s", {{"up_to_seq", at}});
         // The latest cut, -1, counts from the start, so the answer is back and a is open again.
         blob_event("context.compacted", "summary", "s", {{"up_to_seq", -1}});
       },
       {use("a")}},
      {"a removed answer",
       [this] {
         answered({use("a")});
         auto conn = testing::raw_connection(m_path);
         ASSERT_TRUE(conn.exec("UPDATE blobs SET data = NULL, redacted_at = 1"));
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open_fresh();
    c.history();
    auto open = open_tool_calls(store(), kSession);
    ASSERT_TRUE(open) << open.error().message();
    EXPECT_EQ(*open, c.open);
    // open_tool_calls reads only the last answer and what follows it, yet it must agree with
    // unanswered_tool_calls over the whole rebuild.
    EXPECT_EQ(*open, unanswered_tool_calls(load()));
  }

  // An older answer that cannot be read is not read; the last one is.
  open_fresh();
  // An unreadable older answer is skipped, since only the last answer is read. Once an unreadable
  // answer is the last, the call fails with its seq.
  blob_event("model.response", "content", R"([{"type":"text"}])");
  answered({use("a")});
  EXPECT_EQ(open_tool_calls(store(), kSession).value(), (std::vector<ToolUsePart>{use("a")}));
  uint64_t seq = blob_event("model.response", "content", R"([{"type":"text"}])");
  auto broken = open_tool_calls(store(), kSession);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(),
            "the answer of event " + std::to_string(seq) +
                " cannot be read: missing field `text` at line 1 column 16");
}

TEST(ToolResults, JoinOnlyAMessageOfToolResults) {
  std::vector<Message> messages;
  push_tool_result(messages, result("a", "A"));
  push_tool_result(messages, result("b", "B"));
  EXPECT_EQ(messages, (std::vector<Message>{user({result("a", "A"), result("b", "B")})}));
  // An empty user message counts as one of tool results. c joins it, which is why the list ends
  // with 4 messages rather than 5.
  messages.push_back(user({}));
  push_tool_result(messages, result("c", "C"));
  EXPECT_EQ(messages.back(), user({result("c", "C")}));
  // A user message holding text is not joined, so d starts a new one.
  messages.push_back(user({TextPart{"x"}}));
  push_tool_result(messages, result("d", "D"));
  EXPECT_EQ(messages.back(), user({result("d", "D")}));
  EXPECT_EQ(messages.size(), 4u);
}

TEST(ToolResults, UnansweredCallsOfTheLastAnswerOnly) {
  EXPECT_TRUE(unanswered_tool_calls({}).empty());
  EXPECT_TRUE(unanswered_tool_calls({user({TextPart{"x"}})}).empty());
  std::vector<Message> messages = {assistant({use("a"), use("b")}), user({result("b", "B")})};
  EXPECT_EQ(unanswered_tool_calls(messages), (std::vector<ToolUsePart>{use("a")}));
  messages.push_back(assistant({TextPart{"done"}}));
  EXPECT_TRUE(unanswered_tool_calls(messages).empty());
  // Only the last assistant message's calls count, in their order, with text parts skipped. A
  // result for a call of an older answer, here a, answers none of them.
  messages.push_back(assistant({use("c"), TextPart{"t"}, use("d")}));
  messages.push_back(user({result("a", "A")}));
  EXPECT_EQ(unanswered_tool_calls(messages), (std::vector<ToolUsePart>{use("c"), use("d")}));
}

}  // namespace
}  // namespace brenvik::agent
