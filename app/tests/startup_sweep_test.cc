// The start-up sweep: calls that an earlier process left executing become interrupted, and what
// a write_file among them, or an undo noted as writing, left beside its target is removed, under
// its exact name only.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/local_api.h"
#include "app/tests/app_test_env.h"
#include "base/hex.h"
#include "core/tools/file_tools.h"
#include "core/tools/undo.h"
#include "store/append.h"
#include "store/ledger_reads.h"
#include "store/sessions.h"
#include "store/tool_calls.h"

namespace brenvik::app {
namespace {

namespace fs = std::filesystem;
using testing::TempHome;

void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Leaves a call of the tool in state "executing", as a killed process does.
void executing_call(Store& store, const std::string& session, const std::string& id,
                    const std::string& tool, const JsonValue& arguments) {
  ASSERT_TRUE(propose_tool_call(store, session, id, tool, to_json_text(arguments), "write"));
  ASSERT_TRUE(transition_tool_call(store, id, {"proposed"}, kCallApproved, "policy.decided",
                                   "system", JsonValue::object()));
  ASSERT_TRUE(transition_tool_call(store, id, {"approved"}, kCallExecuting, "tool.started", "agent",
                                   JsonValue::object()));
}

TEST(AppStartupSweep, RemovesTheTemporaryFileOfEachInterruptedWrite) {
  TempHome home;
  TempHome workspace_dir;
  const fs::path ws = fs::canonical(workspace_dir.path());
  const std::string killed = tools::write_temporary_name("call_killed");
  {
    auto api = create_local_api(home.path(), EventSink());
    ASSERT_TRUE(api) << api.error().message();
    Store& store = (*api)->store();
    std::string session = start_session(store, "t", ws.string(), "ask", "mock", "m").value().id;
    executing_call(store, session, "call_killed", "write_file",
                   {{"path", "sub/notes.txt"}, {"content", "new"}});
    // A write that never started keeps its name, and so does the killed call's name elsewhere.
    ASSERT_TRUE(propose_tool_call(store, session, "call_done", "write_file",
                                  to_json_text(JsonValue{{"path", "sub/done.txt"}}), "write"));
    executing_call(store, session, "call_cmd", "run_command", {{"command", "sleep 100"}});
    // Arguments the model got wrong name no file: nothing is removed for them.
    executing_call(store, session, "call_no_path", "write_file", {{"content", "x"}});
    executing_call(store, session, "call_odd_path", "write_file", {{"path", 7}});
  }
  put(ws / "sub" / killed, "half");
  put(ws / "sub" / tools::write_temporary_name("call_done"), "someone's");
  put(ws / killed, "elsewhere");
  put(ws / "sub" / ".brenvik-tmp-w_0123456789abcdef", "another");

  auto api = create_local_api(home.path(), EventSink());
  ASSERT_TRUE(api) << api.error().message();
  EXPECT_FALSE(fs::exists(ws / "sub" / killed));
  EXPECT_TRUE(fs::exists(ws / "sub" / tools::write_temporary_name("call_done")));
  EXPECT_TRUE(fs::exists(ws / killed));
  EXPECT_TRUE(fs::exists(ws / "sub" / ".brenvik-tmp-w_0123456789abcdef"));
  for (const char* id : {"call_killed", "call_cmd", "call_no_path", "call_odd_path"})
    EXPECT_EQ(get_tool_call((*api)->store(), id)->state, kCallInterrupted) << id;
}

TEST(AppStartupSweep, RemovesWhatEachUndoNotedAsWritingLeft) {
  TempHome home;
  TempHome workspace_dir;
  const fs::path ws = fs::canonical(workspace_dir.path());
  const std::string cut = tools::write_temporary_name("call_cut");
  {
    auto api = create_local_api(home.path(), EventSink());
    ASSERT_TRUE(api) << api.error().message();
    Store& store = (*api)->store();
    std::string session = start_session(store, "t", ws.string(), "ask", "mock", "m").value().id;
    for (const char* id : {"call_cut", "call_done"}) {
      executing_call(store, session, id, "write_file", {{"path", "notes.txt"}, {"content", "x"}});
      ASSERT_TRUE(finish_tool_call(store, id, true, "ok",
                                   UndoRecord{(ws / "notes.txt").string(), "absent"},
                                   JsonValue::object()));
    }
    // An undo of call_cut was killed while it wrote; so was one of a call the ledger lacks.
    ASSERT_TRUE(set_meta(store, std::string(tools::kUndoWritingKey) + "call_cut", "noted"));
    ASSERT_TRUE(set_meta(store, std::string(tools::kUndoWritingKey) + "call_gone", "noted"));
  }
  put(ws / "notes.txt", "x");
  put(ws / cut, "half");
  put(ws / tools::write_temporary_name("call_done"), "someone's");

  auto api = create_local_api(home.path(), EventSink());
  ASSERT_TRUE(api) << api.error().message();
  EXPECT_FALSE(fs::exists(ws / cut));
  EXPECT_TRUE(fs::exists(ws / tools::write_temporary_name("call_done")));
  EXPECT_TRUE(fs::exists(ws / "notes.txt"));
  EXPECT_TRUE(list_meta((*api)->store(), tools::kUndoWritingKey).value().empty());
}

// An undo noted as under way when its process was killed: the start records it, as the undo
// would have, when it was noted as having changed its file, whatever the file holds since, or
// else when its file is as it was before the call (the previous content, or a made file gone),
// and drops it, recording nothing, when the file still holds what the call wrote. A note of a
// call already undone, or of a call the ledger lacks, is dropped.
TEST(AppStartupSweep, RecordsEachNotedUndoThatReachedItsFileAndDropsTheOthers) {
  TempHome home;
  TempHome workspace_dir;
  const fs::path ws = fs::canonical(workspace_dir.path());
  struct Case {
    std::string id;
    std::string previous;  // "absent" for a made file
    std::optional<std::string> now;
    bool recorded;
    bool changed_noted = false;  // killed once the undo had changed the file
  };
  const Case cases[] = {
      {"call_restored", "old", "old", true},
      {"call_not_restored", "old", "new", false},
      {"call_removed", "absent", std::nullopt, true},
      {"call_not_removed", "absent", "new", false},
      // Another file since: neither the undo's work nor the call's.
      {"call_changed", "old", "mine", false},
      // Changed by the person after the undo put it back.
      {"call_edited", "old", "mine", true, true},
  };
  std::string session;
  {
    auto api = create_local_api(home.path(), EventSink());
    ASSERT_TRUE(api) << api.error().message();
    Store& store = (*api)->store();
    session = start_session(store, "t", ws.string(), "ask", "mock", "m").value().id;
    for (const Case& c : cases) {
      const fs::path file = ws / (c.id + ".txt");
      executing_call(store, session, c.id, "write_file",
                     {{"path", file.string()}, {"content", "new"}});
      const std::string blob = c.previous == "absent" ? "absent" : put_blob(store, "old").value();
      ASSERT_TRUE(finish_tool_call(store, c.id, true, "ok", UndoRecord{file.string(), blob},
                                   JsonValue::object()));
      ASSERT_TRUE(set_meta(store, std::string(tools::kUndoWritingKey) + c.id, file.string()));
      if (c.changed_noted) {
        ASSERT_TRUE(set_meta(store, std::string(tools::kUndoChangedKey) + c.id, file.string()));
      }
      if (c.now)
        put(file, *c.now);
    }
    executing_call(store, session, "call_undone", "write_file",
                   {{"path", (ws / "undone.txt").string()}, {"content", "new"}});
    ASSERT_TRUE(finish_tool_call(store, "call_undone", true, "ok",
                                 UndoRecord{(ws / "undone.txt").string(), "absent"},
                                 JsonValue::object()));
    ASSERT_TRUE(mark_undone(store, "call_undone", "file removed (it did not exist before)"));
    ASSERT_TRUE(set_meta(store, std::string(tools::kUndoWritingKey) + "call_undone", "noted"));
    ASSERT_TRUE(set_meta(store, std::string(tools::kUndoWritingKey) + "call_gone", "noted"));
  }

  auto api = create_local_api(home.path(), EventSink());
  ASSERT_TRUE(api) << api.error().message();
  Store& store = (*api)->store();
  std::map<std::string, std::vector<std::string>> undone;  // call id -> its records' texts
  const std::vector<StoredEvent> events = events_since(store, session, 0).value();
  for (const StoredEvent& e : events)
    if (e.kind == "undo.applied") {
      EXPECT_EQ(e.actor, "human");
      undone[e.data["call_id"].get<std::string>()].push_back(e.data["restored"]);
    }
  const std::string restored = "previous content restored (" + put_blob(store, "old").value() + ")";
  EXPECT_EQ(undone, (std::map<std::string, std::vector<std::string>>{
                        {"call_restored", {restored}},
                        {"call_edited", {restored}},
                        {"call_removed", {"file removed (it did not exist before)"}},
                        {"call_undone", {"file removed (it did not exist before)"}}}));
  for (const Case& c : cases) {
    EXPECT_EQ(get_tool_call(store, c.id).value().undone, c.recorded) << c.id;
    const fs::path file = ws / (c.id + ".txt");
    if (c.now)
      EXPECT_EQ(testing::read_text(file), *c.now) << c.id;
    else
      EXPECT_FALSE(fs::exists(file)) << c.id;
  }
  EXPECT_TRUE(list_meta(store, tools::kUndoWritingKey).value().empty());
  EXPECT_TRUE(list_meta(store, tools::kUndoChangedKey).value().empty());
}

std::string hex_of(std::string_view text) {
  return to_hex({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

// A settings writer killed before its rename left its new file, keys and all, under the fixed
// temporary name; one killed in the middle of a change of both files left the change noted, with
// the old files kept. The next start removes the first and undoes the second.
TEST(AppStartupSweep, UndoesAHalfMadeSettingsChangeAndRemovesWhatWritersLeft) {
  TempHome home;
  { ASSERT_TRUE(create_local_api(home.path(), EventSink())); }
  const std::string config = "{\"model\": \"old\"}";
  const std::string secrets = "{\"OPENAI_API_KEY\": \"old\"}";
  put(home / "config.json", config);
  put(home / "secrets.json", "{\"OPENAI_API_KEY\": \"new\"}");  // put in place before the kill
  put(home / "secrets.json.undo", secrets);
  fs::create_hard_link(home / "config.json", home / "config.json.undo");  // not yet replaced
  put(home / "settings.change", hex_of("secrets.json") + " " + hex_of("secrets.json.undo") + "\n" +
                                    hex_of("config.json") + " " + hex_of("config.json.undo") +
                                    "\n");
  put(home / "config.json.tmp", "{\"model\": \"new\"}");
  put(home / "secrets.json.tmp", "{\"OPENAI_API_KEY\": \"sk-killed\"}");

  auto api = create_local_api(home.path(), EventSink());
  ASSERT_TRUE(api) << api.error().message();
  EXPECT_EQ(testing::read_text(home / "config.json"), config);
  EXPECT_EQ(testing::read_text(home / "secrets.json"), secrets);
  for (const char* gone : {"config.json.tmp", "secrets.json.tmp", "config.json.undo",
                           "secrets.json.undo", "settings.change"})
    EXPECT_FALSE(fs::exists(home / gone)) << gone;
}

// A writer killed once its change of both files was whole, before it removed the old files it
// kept: the next start removes them (beside a linked file too) and leaves the new files.
TEST(AppStartupSweep, RemovesWhatAChangeMadeWholeKept) {
  TempHome home;
  TempHome dotfiles;
  { ASSERT_TRUE(create_local_api(home.path(), EventSink())); }
  const std::string config = "{\"model\": \"new\"}";
  const std::string secrets = "{\"OPENAI_API_KEY\": \"new\"}";
  put(home / "config.json", config);
  put(dotfiles / "keys.json", secrets);
  fs::create_symlink(dotfiles / "keys.json", home / "secrets.json");
  const fs::path kept = dotfiles / "keys.json.undo-0123456789abcdef";
  put(kept, "{\"OPENAI_API_KEY\": \"old\"}");
  put(home / "config.json.undo", "{\"model\": \"old\"}");
  put(home / "settings.change.done", hex_of((dotfiles / "keys.json").string()) + " " +
                                         hex_of(kept.string()) + "\n" + hex_of("config.json") +
                                         " " + hex_of("config.json.undo") + "\n");

  auto api = create_local_api(home.path(), EventSink());
  ASSERT_TRUE(api) << api.error().message();
  EXPECT_EQ(testing::read_text(home / "config.json"), config);
  EXPECT_EQ(testing::read_text(dotfiles / "keys.json"), secrets);
  for (const fs::path& gone : {kept, home / "config.json.undo", home / "settings.change.done"})
    EXPECT_FALSE(fs::exists(gone)) << gone;
}

}  // namespace
}  // namespace brenvik::app
