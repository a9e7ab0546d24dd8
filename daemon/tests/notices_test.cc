/*
 * Tests the JSON notices built from ledger events and run outcomes. event() builds a StoredEvent
 * with fixed seq, ts, actor and hash, so only session, kind and data vary between cases. One table
 * checks all ten fields that make_ledger_notice writes. The interrupted-call test drives real tool
 * calls through the store to see when undoable is true. The last test pins the sorted key order
 * and exact text of each notice kind.
 */
#include "daemon/notices.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json_reader.h"
#include "store/ledger_reads.h"
#include "store/sessions.h"
#include "store/tests/test_store.h"
#include "store/tool_calls.h"

namespace brenvik::daemon {
namespace {

using NoticeTest = brenvik::testing::StoreTest;

StoredEvent event(std::optional<std::string> session, std::string kind, JsonValue data) {
  StoredEvent e;
  e.seq = 7;
  e.ts = 1'700'000'000'000;
  e.session = std::move(session);
  e.kind = std::move(kind);
  e.actor = "agent";
  e.data = std::move(data);
  e.hash = std::string(64, 'a');
  return e;
}

TEST_F(NoticeTest, LedgerNoticeFields) {
  // Traces: session is null without one. call_id is copied whatever its JSON type, and null when
  // data is no object or lacks it. undoable is true for tool.finished with an undo_path key, even
  // a null one. text is a string only for tool.finished among these cases.
  struct Case {
    const char* what;
    StoredEvent event;
    JsonValue session, call_id;
    bool undoable;
    bool has_text;
  } cases[] = {
      {"no session", event(std::nullopt, "thing.unknown", JsonValue::object()), nullptr, nullptr,
       false, false},
      {"a kind without a line", event("s_1", "thing.unknown", {{"call_id", "c1"}}), "s_1", "c1",
       false, false},
      {"undo_path null", event("s_1", "tool.finished", {{"call_id", "c2"}, {"undo_path", nullptr}}),
       "s_1", "c2", true, true},
      {"no undo_path", event("s_1", "tool.finished", {{"call_id", "c3"}, {"ok", true}}), "s_1",
       "c3", false, true},
      {"undo_path on another kind", event("s_1", "tool.started", {{"undo_path", "x"}}), "s_1",
       nullptr, false, false},
      {"call_id a number", event("s_1", "thing.unknown", {{"call_id", 12}}), "s_1", 12, false,
       false},
      {"call_id an object", event("s_1", "thing.unknown", {{"call_id", {{"a", 1}}}}), "s_1",
       JsonValue{{"a", 1}}, false, false},
      {"data not an object", event("s_1", "tool.finished", JsonValue::array({"call_id"})), "s_1",
       nullptr, false, true},
  };
  for (const Case& c : cases) {
    JsonValue notice = make_ledger_notice(store(), c.event);
    EXPECT_EQ(notice["event"], "ledger") << c.what;
    EXPECT_EQ(notice["session"], c.session) << c.what;
    EXPECT_EQ(notice["seq"], 7) << c.what;
    EXPECT_EQ(notice["ts"], 1'700'000'000'000) << c.what;
    EXPECT_EQ(notice["kind"], c.event.kind) << c.what;
    EXPECT_EQ(notice["actor"], "agent") << c.what;
    EXPECT_EQ(notice["hash"], std::string(64, 'a')) << c.what;
    EXPECT_EQ(notice["call_id"], c.call_id) << c.what;
    EXPECT_EQ(notice["undoable"], c.undoable) << c.what;
    if (c.has_text)
      EXPECT_TRUE(notice["text"].is_string()) << c.what;
    else
      EXPECT_TRUE(notice["text"].is_null()) << c.what;
    // Exactly ten keys, so an extra field would fail every case.
    EXPECT_EQ(notice.size(), 10u) << c.what;
  }
}

// A call cut off by the end of its process can be undone from its interrupted line when its start
// kept what the undo needs: a file write since its start records it, an older one did not.
TEST_F(NoticeTest, AnInterruptedWriteIsUndoableWhenItsStartKeptWhatUndoNeeds) {
  const std::string session = start_session(store(), "t", "/w", "ask", "mock", "m").value().id;
  // Each call is proposed, approved from proposed, and started with its optional undo record,
  // leaving it running.
  auto executing = [&](const std::string& id, const std::string& tool,
                       const std::optional<UndoRecord>& undo) {
    ASSERT_TRUE(propose_tool_call(store(), session, id, tool, "{}", "write_reversible"));
    ASSERT_TRUE(transition_tool_call(store(), id, {"proposed"}, kCallApproved, "policy.decided",
                                     "system", JsonValue::object()));
    ASSERT_TRUE(start_tool_call(store(), id, undo));
  };
  // The four calls cover a write that recorded a hash of the earlier contents, a write of a new
  // file recorded as "absent", a write started with no record, and a command with no record.
  executing("call_kept", "write_file", UndoRecord{"/w/notes.txt", std::string(64, 'b')});
  executing("call_made", "write_file", UndoRecord{"/w/new.txt", "absent"});
  executing("call_older", "write_file", std::nullopt);
  executing("call_cmd", "run_command", std::nullopt);
  // Ending the running calls writes a tool.interrupted line for each.
  ASSERT_TRUE(interrupt_running_calls(store()));
  std::map<std::string, bool> undoable;
  const std::vector<StoredEvent> events = events_since(store(), session, 0).value();
  // Every line other than tool.interrupted must offer no undo.
  for (const StoredEvent& e : events) {
    JsonValue notice = make_ledger_notice(store(), e);
    if (e.kind == "tool.interrupted")
      undoable[notice["call_id"].get<std::string>()] = notice["undoable"].get<bool>();
    else
      EXPECT_EQ(notice["undoable"], false) << e.kind;
  }
  EXPECT_EQ(
      undoable,
      (std::map<std::string, bool>{
          {"call_cmd", false}, {"call_kept", true}, {"call_made", true}, {"call_older", false}}));
  // A line whose call the ledger does not know, or names by no text, offers nothing.
  for (const JsonValue& id : {JsonValue("call_unknown"), JsonValue(12), JsonValue(nullptr)})
    EXPECT_EQ(make_ledger_notice(store(),
                                 event(session, "tool.interrupted", {{"call_id", id}}))["undoable"],
              false)
        << id;
}

TEST_F(NoticeTest, TextsHaveTheirKeysSorted) {
  // to_json_text writes keys in sorted order, with ts as a plain integer and a null text as null.
  std::string ledger =
      to_json_text(make_ledger_notice(store(), event("s_1", "thing.unknown", {{"call_id", "c"}})));
  EXPECT_EQ(
      ledger,
      R"({"actor":"agent","call_id":"c","event":"ledger","hash":")" + std::string(64, 'a') +
          R"(","kind":"thing.unknown","seq":7,"session":"s_1","text":null,"ts":1700000000000,"undoable":false})");
  EXPECT_EQ(to_json_text(partial_notice("s_1", "hi ")),
            R"({"event":"partial","session":"s_1","text":"hi "})");
  // The outcome is written by its enumerator name. An error result carries its message under
  // error, with no outcome key.
  EXPECT_EQ(to_json_text(run_notice("s_1", agent::RunOutcome::LimitReached)),
            R"({"event":"run","outcome":"LimitReached","session":"s_1"})");
  EXPECT_EQ(to_json_text(run_notice("s_1", tl::unexpected(Error("no way")))),
            R"({"error":"no way","event":"run","session":"s_1"})");
}

}  // namespace
}  // namespace brenvik::daemon
