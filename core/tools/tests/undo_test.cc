#include "core/tools/undo.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <sqlite3.h>

#include <cstdio>
#include <functional>
#include <iterator>
#include <latch>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/id.h"
#include "base/json_writer.h"
#include "base/unique_fd.h"
#include "core/tools/executor.h"
#include "core/tools/file_tools.h"
#include "core/tools/tests/tools_fixture.h"
#include "ledger/hash.h"
#include "store/append.h"
#include "store/ledger_reads.h"
#include "store/open.h"
#include "store/tool_calls.h"

namespace brenvik::tools::testing {
namespace {

class UndoTest : public ToolsTest {
 protected:
  // Records a call and moves it through the states the gate does, running it in between.
  std::string finished_call(std::string_view name, const JsonValue& arguments) {
    const std::string id = new_id("call");
    EXPECT_TRUE(propose_tool_call(store(), context().session, id, name, to_json_text(arguments),
                                  "write_reversible"));
    EXPECT_TRUE(transition_tool_call(store(), id, {"proposed"}, kCallApproved, "policy.decided",
                                     "system", JsonValue{{"decision", "allow"}}));
    EXPECT_TRUE(transition_tool_call(store(), id, {"approved"}, kCallExecuting, "tool.started",
                                     "agent", JsonValue::object()));
    auto outcome = run(name, arguments);
    EXPECT_TRUE(outcome) << outcome.error().message();
    std::optional<UndoRecord> undo;
    if (outcome->undo_path && outcome->undo_blob)
      undo = UndoRecord{*outcome->undo_path, *outcome->undo_blob};
    EXPECT_TRUE(finish_tool_call(store(), id, outcome->ok, outcome->result, undo,
                                 JsonValue{{"sandbox", nullptr}}));
    return id;
  }

  // A write_file call whose process ended once the file was `replaced`, or right after its start
  // before that: its start recorded through the context's `start` as the gate records it, and
  // then interrupted as the next start of the program does.
  std::string cut_off_write(const std::string& path, const std::string& content, bool replaced) {
    const std::string id = new_id("call");
    const JsonValue arguments = {{"path", path}, {"content", content}};
    EXPECT_TRUE(propose_tool_call(store(), context().session, id, "write_file",
                                  to_json_text(arguments), "write_reversible"));
    EXPECT_TRUE(transition_tool_call(store(), id, {"proposed"}, kCallApproved, "policy.decided",
                                     "system", JsonValue{{"decision", "allow"}}));
    ToolContext cut = context();
    cut.call_id = id;
    Store handle = cut.store;
    cut.start = [&](const std::optional<UndoRecord>& undo) -> Result<void> {
      TRY(start_tool_call(handle, id, undo));
      if (!replaced)
        return fail("killed");  // nothing after the start happens
      return {};
    };
    auto outcome = execute_tool(cut, "write_file", arguments, {}, nullptr);
    EXPECT_EQ(outcome.has_value(), replaced);
    EXPECT_EQ(interrupt_running_calls(store()).value(), std::vector<std::string>{id});
    return id;
  }

  std::string write_call(const std::string& path, const std::string& content) {
    return finished_call("write_file", {{"path", path}, {"content", content}});
  }

  std::string undo(const std::string& id, bool force = false) {
    auto done = undo_tool_call(store(), context().data_home, id, force);
    return done ? *done : "error: " + done.error().message();
  }

  void redact(const std::string& hash) {
    auto done = store().read([&](sql::Connection& c) -> Result<void> {
      TRY(c.exec("UPDATE blobs SET data = NULL, redacted_at = 1 WHERE hash = '" + hash + "'"));
      return {};
    });
    ASSERT_TRUE(done);
  }

  std::string changed(const fs::path& path) {
    return "error: " + path.string() +
           " changed after Brenvik wrote it; undo would discard those changes. Use --force to "
           "restore anyway.";
  }
};

TEST_F(UndoTest, OnlyFinishedWritesCanBeUndone) {
  write(m_workspace / "a", "x");
  const std::string read = finished_call("read_file", {{"path", "a"}});
  EXPECT_EQ(undo(read), "error: call " + read +
                            " (read_file) cannot be undone: only finished "
                            "write_file calls can");
  const std::string pending = new_id("call");
  ASSERT_TRUE(propose_tool_call(store(), context().session, pending, "write_file",
                                R"({"content":"x","path":"a"})", "write_reversible"));
  EXPECT_EQ(undo(pending), "error: call " + pending +
                               " (write_file) cannot be undone: only "
                               "finished write_file calls can");
  EXPECT_EQ(undo("call_0000000000000000"), "error: not found: tool call call_0000000000000000");
}

TEST_F(UndoTest, AWriteCutOffBeforeItsResultIsUndoneFromWhatItsStartKept) {
  const fs::path target = m_workspace / "notes.txt";
  write(target, "old");
  std::string id = cut_off_write("notes.txt", "new", true);
  EXPECT_EQ(read(target), "new");
  auto started = events_since(store(), context().session, 0).value();
  std::erase_if(started, [](const StoredEvent& e) { return e.kind != "tool.started"; });
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(to_json_text(started[0].data), R"({"call_id":")" + id + R"(","undo_blob":")" +
                                               hash_hex("old") + R"(","undo_path":")" +
                                               target.string() + R"("})");
  EXPECT_EQ(undo(id), target.string() + ": previous content restored (" + hash_hex("old") + ")");
  EXPECT_EQ(read(target), "old");

  // A created file is removed.
  id = cut_off_write("made.txt", "new", true);
  EXPECT_EQ(undo(id),
            (m_workspace / "made.txt").string() + ": file removed (it did not exist before)");
  EXPECT_FALSE(fs::exists(m_workspace / "made.txt"));

  // Cut off before the file was replaced: the file is not what the call wrote, and is left.
  id = cut_off_write("notes.txt", "newer", false);
  EXPECT_EQ(read(target), "old");
  EXPECT_EQ(undo(id), "error: the write never reached " + target.string() + "; nothing to undo");
  EXPECT_EQ(read(target), "old");
}

// A write cut off before its result was recorded may never have reached its file: undo says so
// when the file is as it was before, and leaves a file the person made or changed since alone,
// forced or not, as nothing tells whether the write reached it.
TEST_F(UndoTest, AWriteCutOffBeforeItReachedItsFileLeavesTheFileAlone) {
  const fs::path target = m_workspace / "notes.txt";
  const fs::path made = m_workspace / "made.txt";
  write(target, "old");
  const std::string over = cut_off_write("notes.txt", "new", false);
  const std::string created = cut_off_write("made.txt", "new", false);
  auto never = [](const fs::path& path) {
    return "error: the write never reached " + path.string() + "; nothing to undo";
  };
  auto left = [](const fs::path& path) {
    return "error: " + path.string() +
           " no longer holds what Harvenorquist wrote, and its write was cut off before it was "
           "recorded; nothing was done";
  };
  for (bool force : {false, true}) {
    EXPECT_EQ(undo(over, force), never(target)) << force;
    EXPECT_EQ(undo(created, force), never(made)) << force;
  }
  EXPECT_EQ(read(target), "old");
  EXPECT_FALSE(fs::exists(fs::symlink_status(made)));

  // The person's own content since: never replaced, never removed.
  write(target, "mine");
  write(made, "mine too");
  for (bool force : {false, true}) {
    EXPECT_EQ(undo(over, force), left(target)) << force;
    EXPECT_EQ(undo(created, force), left(made)) << force;
  }
  EXPECT_EQ(read(target), "mine");
  EXPECT_EQ(read(made), "mine too");
  fs::remove(target);
  EXPECT_EQ(undo(over, true), left(target));
  EXPECT_FALSE(fs::exists(target));

  // Cut off once it reached the file, then changed: it cannot be told apart, and is left too.
  write(target, "mine");
  const std::string reached = cut_off_write("notes.txt", "newest", true);
  write(target, "edited");
  EXPECT_EQ(undo(reached, true), left(target));
  EXPECT_EQ(read(target), "edited");

  for (const std::string& id : {over, created, reached})
    EXPECT_FALSE(get_tool_call(store(), id).value().undone) << id;
  EXPECT_TRUE(list_meta(store(), kUndoWritingKey).value().empty());
}

TEST_F(UndoTest, AWriteStillRunningOrInterruptedWithoutItsRecordIsNotUndone) {
  const fs::path target = m_workspace / "a";
  write(target, "old");
  const std::string old = put_blob(store(), "old").value();
  auto approved_write = [&] {
    const std::string id = new_id("call");
    EXPECT_TRUE(propose_tool_call(store(), context().session, id, "write_file",
                                  R"({"content":"new","path":"a"})", "write_reversible"));
    EXPECT_TRUE(transition_tool_call(store(), id, {"proposed"}, kCallApproved, "policy.decided",
                                     "system", JsonValue{{"decision", "allow"}}));
    return id;
  };
  // Still executing: its start kept what undo needs, but it is not undone under it.
  const std::string running = approved_write();
  ASSERT_TRUE(start_tool_call(store(), running, UndoRecord{target.string(), old}));
  // Started without that record, as an earlier version of the program started every call.
  const std::string earlier = approved_write();
  ASSERT_TRUE(start_tool_call(store(), earlier, std::nullopt));
  write(target, "new");
  const std::string refused = " (write_file) cannot be undone: only finished write_file calls can";
  EXPECT_EQ(undo(running), "error: call " + running + refused);
  EXPECT_EQ(read(target), "new");

  ASSERT_TRUE(interrupt_running_calls(store()));
  EXPECT_EQ(undo(earlier), "error: call " + earlier + refused);
  EXPECT_EQ(read(target), "new");
  EXPECT_EQ(undo(running), target.string() + ": previous content restored (" + old + ")");
  EXPECT_EQ(read(target), "old");
}

TEST_F(UndoTest, CreatedFileIsRemovedOnce) {
  const fs::path target = m_workspace / "new.txt";
  const std::string id = write_call("new.txt", "hello");
  EXPECT_EQ(undo(id), target.string() + ": file removed (it did not exist before)");
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(undo(id), "error: call " + id + " was already undone");
  auto call = get_tool_call(store(), id);
  ASSERT_TRUE(call);
  EXPECT_TRUE(call->undone);
}

TEST_F(UndoTest, ReplacedFileIsRestoredKeepingItsModeOnlyWhileUnchanged) {
  const fs::path target = m_workspace / "script.sh";
  write(target, "#!/bin/sh\necho old\n");
  fs::permissions(target, static_cast<fs::perms>(0750));
  const std::string id = write_call("script.sh", "#!/bin/sh\necho new\n");
  write(target, "#!/bin/sh\necho edited\n");
  EXPECT_EQ(undo(id), changed(target));
  EXPECT_EQ(read(target), "#!/bin/sh\necho edited\n");
  // Same size, other bytes.
  write(target, "#!/bin/sh\necho NEW\n");
  EXPECT_EQ(undo(id), changed(target));
  EXPECT_EQ(undo(id, true), target.string() + ": previous content restored (" +
                                hash_hex("#!/bin/sh\necho old\n") + ")");
  EXPECT_EQ(read(target), "#!/bin/sh\necho old\n");
  EXPECT_EQ(mode_of(target), 0750u);

  const std::string again = write_call("script.sh", "v2");
  EXPECT_EQ(undo(again), target.string() + ": previous content restored (" +
                             hash_hex("#!/bin/sh\necho old\n") + ")");
  EXPECT_EQ(mode_of(target), 0750u);
}

TEST_F(UndoTest, DeletedFile) {
  write(m_workspace / "kept", "old");
  const std::string replaced = write_call("kept", "new");
  const std::string created = write_call("made", "new");
  fs::remove(m_workspace / "kept");
  fs::remove(m_workspace / "made");
  EXPECT_EQ(undo(replaced), changed(m_workspace / "kept"));
  EXPECT_EQ(undo(created), changed(m_workspace / "made"));
  EXPECT_EQ(undo(replaced, true), (m_workspace / "kept").string() +
                                      ": previous content restored (" + hash_hex("old") + ")");
  EXPECT_EQ(read(m_workspace / "kept"), "old");
  EXPECT_EQ(undo(created, true),
            (m_workspace / "made").string() + ": file removed (it did not exist before)");
}

TEST_F(UndoTest, RedactedBlobs) {
  write(m_workspace / "f", "old");
  const std::string id = write_call("f", "new");
  redact(hash_hex("old"));
  EXPECT_EQ(undo(id), "error: the previous content was redacted and cannot be restored");
  EXPECT_EQ(read(m_workspace / "f"), "new");

  const std::string other = write_call("g", "x");
  auto call = get_tool_call(store(), other);
  ASSERT_TRUE(call);
  redact(call->args_hash);
  EXPECT_EQ(undo(other), "error: the arguments of this call were redacted");
  EXPECT_TRUE(fs::exists(m_workspace / "g"));
}

TEST_F(UndoTest, LinkAtThePathIsReplacedNotFollowed) {
  write(m_workspace / "f", "old");
  write(m_outside / "target", "new");
  const std::string id = write_call("f", "new");
  fs::remove(m_workspace / "f");
  fs::create_symlink(m_outside / "target", m_workspace / "f");
  // The link leads to the very bytes written, but a link is not the file that was written.
  EXPECT_EQ(undo(id), changed(m_workspace / "f"));
  EXPECT_EQ(undo(id, true),
            (m_workspace / "f").string() + ": previous content restored (" + hash_hex("old") + ")");
  EXPECT_FALSE(fs::is_symlink(m_workspace / "f"));
  EXPECT_EQ(read(m_workspace / "f"), "old");
  EXPECT_EQ(read(m_outside / "target"), "new");
}

TEST_F(UndoTest, CreatedFileReplacedByAnotherKindIsLeftAlone) {
  write(m_outside / "target", "keep");
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> replace;
    std::string refusal;
  };
  const Case cases[] = {
      {"link", [&](const fs::path& at) { fs::create_symlink(m_outside / "target", at); },
       " is now a link; nothing was done"},
      {"dangling", [&](const fs::path& at) { fs::create_symlink(m_outside / "none", at); },
       " is now a link; nothing was done"},
      {"fifo", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       " is no longer a regular file; nothing was done"},
      {"folder", [](const fs::path& at) { fs::create_directory(at); },
       " is no longer a regular file; nothing was done"},
  };
  for (const Case& c : cases) {
    const fs::path at = m_workspace / c.name;
    const std::string id = write_call(c.name, "made");
    fs::remove(at);
    c.replace(at);
    EXPECT_EQ(undo(id, true), "error: " + at.string() + c.refusal) << c.name;
    EXPECT_TRUE(fs::exists(fs::symlink_status(at))) << c.name;
    auto call = get_tool_call(store(), id);
    ASSERT_TRUE(call);
    EXPECT_FALSE(call->undone) << c.name;
  }
  EXPECT_EQ(read(m_outside / "target"), "keep");
}

TEST_F(UndoTest, NothingInsideTheDataHomeIsTouched) {
  // A call recorded with a path in the data home (an older write, or a changed ledger).
  const fs::path home = context().data_home;
  fs::create_directories(home);
  write(home / "device.key", "seed");
  const std::string id = new_id("call");
  ASSERT_TRUE(propose_tool_call(
      store(), context().session, id, "write_file",
      to_json_text(JsonValue{{"content", "seed"}, {"path", (home / "device.key").string()}}),
      "write_reversible"));
  ASSERT_TRUE(transition_tool_call(store(), id, {"proposed"}, kCallApproved, "policy.decided",
                                   "system", JsonValue{{"decision", "allow"}}));
  ASSERT_TRUE(transition_tool_call(store(), id, {"approved"}, kCallExecuting, "tool.started",
                                   "agent", JsonValue::object()));
  ASSERT_TRUE(finish_tool_call(store(), id, true, "ok",
                               UndoRecord{(home / "device.key").string(), "absent"},
                               JsonValue{{"sandbox", nullptr}}));
  EXPECT_EQ(undo(id, true),
            "error: this is Brenvik's own data folder; tools never read or change it");
  EXPECT_EQ(read(home / "device.key"), "seed");
}

TEST_F(UndoTest, RestoresUnderTheCallsNameNotedInTheStoreWhileItWrites) {
  const fs::path target = m_workspace / "sub" / "notes.txt";
  fs::create_directories(target.parent_path());
  write(target, "old");
  const std::string id = write_call("sub/notes.txt", "new");
  const fs::path temporary = target.parent_path() / write_temporary_name(id);
  const std::string note = std::string(kUndoWritingKey) + id;
  using Notes = std::vector<std::pair<std::string, std::string>>;
  Notes seen;
  bool was_there = false;
  set_undo_pause([&](const fs::path& written) {
    was_there = written == temporary && read(written) == "old";
    seen = list_meta(store(), kUndoWritingKey).value();
  });
  EXPECT_EQ(undo(id), target.string() + ": previous content restored (" + hash_hex("old") + ")");
  set_undo_pause(nullptr);
  EXPECT_TRUE(was_there);
  EXPECT_EQ(seen, (Notes{{note, target.string()}}));
  EXPECT_EQ(list_meta(store(), kUndoWritingKey).value(), Notes{});
  EXPECT_EQ(read(target), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), {}), 1);
}

// Between the file's change and the undo's record, the store holds the undo's note, the note that
// the file changed, and not yet its record; the three then go together.
TEST_F(UndoTest, TheNoteOfAnUndoGoesWithItsRecord) {
  write(m_workspace / "kept", "old");
  const std::string restored = write_call("kept", "new");
  const std::string removed = write_call("made", "new");
  using Notes = std::vector<std::pair<std::string, std::string>>;
  for (const auto& [id, path, there] :
       {std::tuple{restored, m_workspace / "kept", std::string("old")},
        std::tuple{removed, m_workspace / "made", std::string("(gone)")}}) {
    Notes seen;
    Notes changed;
    bool undone = true;
    std::string found;
    set_undo_record_pause([&](const fs::path& target) {
      seen = list_meta(store(), kUndoWritingKey).value();
      changed = list_meta(store(), kUndoChangedKey).value();
      undone = get_tool_call(store(), id).value().undone;
      found = fs::exists(target) ? read(target) : "(gone)";
    });
    EXPECT_NE(undo(id).find(": "), std::string::npos);
    set_undo_record_pause(nullptr);
    EXPECT_EQ(seen, (Notes{{std::string(kUndoWritingKey) + id, path.string()}}));
    EXPECT_EQ(changed, (Notes{{std::string(kUndoChangedKey) + id, path.string()}}));
    EXPECT_FALSE(undone);
    EXPECT_EQ(found, there);
    EXPECT_EQ(list_meta(store(), kUndoWritingKey).value(), Notes{});
    EXPECT_EQ(list_meta(store(), kUndoChangedKey).value(), Notes{});
    EXPECT_TRUE(get_tool_call(store(), id).value().undone);
  }
}

// An undo noted as under way (its process killed while another goes on) holds the call: it is
// not undone again under it, forced or not, until a settle (at a start that holds the data home
// alone, or once a process is left alone) records it or, when it never reached the file, drops
// it.
TEST_F(UndoTest, AnUndoNotedAsUnderWayHoldsTheCallUntilASettle) {
  const fs::path target = m_workspace / "notes.txt";
  write(target, "old");
  const std::string id = write_call("notes.txt", "new");
  ASSERT_TRUE(set_meta(store(), std::string(kUndoWritingKey) + id, target.string()));
  write(target, "old");
  auto busy = [](const std::string& call) {
    return "error: call " + call +
           " is being undone by another request; try again once it has finished";
  };
  EXPECT_EQ(undo(id), busy(id));
  EXPECT_EQ(undo(id, true), busy(id));
  settle_cut_off_undos(store());
  EXPECT_EQ(undo(id), "error: call " + id + " was already undone");

  const std::string made = write_call("made.txt", "new");
  ASSERT_TRUE(set_meta(store(), std::string(kUndoWritingKey) + made, "noted"));
  EXPECT_EQ(undo(made), busy(made));
  EXPECT_EQ(undo(made, true), busy(made));
  EXPECT_EQ(read(m_workspace / "made.txt"), "new");
  settle_cut_off_undos(store());
  EXPECT_EQ(undo(made),
            (m_workspace / "made.txt").string() + ": file removed (it did not exist before)");
  EXPECT_TRUE(list_meta(store(), kUndoWritingKey).value().empty());
}

// An undo cut off between its file's change and its record, after which the person edits the
// file: the note that the file changed tells a settle that the undo was done, where the content
// alone cannot; without it the content still decides.
TEST_F(UndoTest, ASettleRecordsAnUndoNotedAsHavingChangedItsFileWhateverItHoldsSince) {
  struct Case {
    std::string name;
    bool changed_noted;
    std::optional<std::string> now;  // what the file holds at the settle; none: gone
    bool recorded;
  };
  const Case cases[] = {
      {"noted, edited since", true, "mine", true},
      {"noted, gone since", true, std::nullopt, true},
      {"noted, as the undo left it", true, "old", true},
      {"not noted, edited since", false, "mine", false},
      {"not noted, as before the call", false, "old", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = m_workspace / "notes.txt";
    write(target, "old");
    const std::string id = write_call("notes.txt", "new");
    // What a kill of the undo at that moment leaves.
    ASSERT_TRUE(set_meta(store(), std::string(kUndoWritingKey) + id, target.string()));
    if (c.changed_noted) {
      ASSERT_TRUE(set_meta(store(), std::string(kUndoChangedKey) + id, target.string()));
    }
    if (c.now)
      write(target, *c.now);
    else
      fs::remove(target);
    settle_cut_off_undos(store());
    EXPECT_EQ(get_tool_call(store(), id).value().undone, c.recorded);
    EXPECT_EQ(undo(id).starts_with("error: call " + id + " was already undone"), c.recorded)
        << undo(id);
    EXPECT_TRUE(list_meta(store(), kUndoWritingKey).value().empty());
    EXPECT_TRUE(list_meta(store(), kUndoChangedKey).value().empty());
    if (c.now) {
      EXPECT_EQ(read(target), *c.now);
    }
    auto events = events_since(store(), context().session, 0).value();
    std::erase_if(events, [&](const StoredEvent& e) {
      return e.kind != "undo.applied" || e.data["call_id"] != id;
    });
    ASSERT_EQ(events.size(), c.recorded ? 1u : 0u);
    if (c.recorded) {
      EXPECT_EQ(events[0].data["restored"], "previous content restored (" + hash_hex("old") + ")");
    }
  }
}

// Two undos of one call at the same moment: one restores, the other is told that the call is
// being undone or was undone, never that the file changed under it.
TEST_F(UndoTest, TwoUndosOfOneCallAtOnceTellTheSecondWhatTheFirstDoes) {
  constexpr int kTries = 60;
  const fs::path target = m_workspace / "notes.txt";
  std::map<std::string, int> tally;
  for (int n = 0; n < kTries; ++n) {
    write(target, "old");
    const std::string id = write_call("notes.txt", "new");
    const std::string done =
        target.string() + ": previous content restored (" + hash_hex("old") + ")";
    const std::string busy =
        "error: call " + id + " is being undone by another request; try again once it has finished";
    const std::string undone = "error: call " + id + " was already undone";
    std::latch start(2);
    std::string answers[2];
    {
      std::jthread first([&] {
        start.arrive_and_wait();
        answers[0] = undo(id);
      });
      std::jthread second([&] {
        start.arrive_and_wait();
        answers[1] = undo(id);
      });
    }
    int restored = 0;
    for (const std::string& answer : answers) {
      restored += answer == done;
      const std::string what = answer == done     ? "restored"
                               : answer == busy   ? "being undone"
                               : answer == undone ? "already undone"
                                                  : answer;
      ++tally[what];
    }
    EXPECT_EQ(restored, 1) << answers[0] << "\n" << answers[1];
    EXPECT_EQ(read(target), "old");
    EXPECT_TRUE(get_tool_call(store(), id).value().undone);
  }
  std::string told;
  for (const auto& [what, count] : tally)
    told += "\n  " + what + ": " + std::to_string(count);
  EXPECT_EQ(tally["restored"], kTries) << told;
  EXPECT_EQ(tally["being undone"] + tally["already undone"], kTries) << told;
  std::printf("%d pairs of undos at once:%s\n", kTries, told.c_str());
}

// When the undo's record fails once the file is back (another connection holds the database's
// write lock past the wait), the undo is settled at once: recorded when the store takes it, so
// that this process does not refuse the call as being undone for as long as it runs; else kept
// for the next settle.
TEST_F(UndoTest, AnUndoWhoseRecordFailsIsSettledAtOnce) {
  for (bool lock_lasts : {false, true}) {
    SCOPED_TRACE(lock_lasts ? "the store stays locked" : "the store is locked once");
    const fs::path target = m_workspace / "notes.txt";
    write(target, "old");
    const std::string id = write_call("notes.txt", "new");
    const std::string done =
        target.string() + ": previous content restored (" + hash_hex("old") + ")";

    // Another connection takes the write lock just before the record; the wait for it gives up at
    // once, letting it go first unless it lasts.
    struct Holder {
      std::optional<sql::Connection> conn;
      bool lasts = false;
      int waits = 0;
    } holder{std::nullopt, lock_lasts, 0};
    auto give_up = [](void* arg, int) -> int {
      auto* h = static_cast<Holder*>(arg);
      ++h->waits;
      if (!h->lasts && h->conn)
        h->conn.reset();  // rolls its transaction back
      return 0;
    };
    ASSERT_TRUE(store().read([&](sql::Connection& c) -> Result<void> {
      ::sqlite3_busy_handler(c.handle(), give_up, &holder);
      return {};
    }));
    set_undo_record_pause([&](const fs::path&) {
      holder.conn.emplace(brenvik::testing::raw_connection(m_path));
      ASSERT_TRUE(holder.conn->exec("BEGIN IMMEDIATE"));
    });
    const std::string answer = undo(id);
    set_undo_record_pause(nullptr);
    EXPECT_GE(holder.waits, 1);
    EXPECT_EQ(read(target), "old");
    if (!lock_lasts) {
      EXPECT_EQ(answer, done);
      EXPECT_EQ(undo(id), "error: call " + id + " was already undone");
    } else {
      EXPECT_NE(answer.find("database is locked"), std::string::npos) << answer;
      EXPECT_TRUE(own_undos_unrecorded());
      // What the person writes there since is theirs: the undo did put the file back.
      write(target, "mine");
      holder.conn.reset();
      // Once the store can write, the undo this process made is recorded: never refused as
      // being undone by an undo that is over.
      EXPECT_EQ(undo(id), "error: call " + id + " was already undone");
      EXPECT_FALSE(own_undos_unrecorded());
      std::vector<StoredEvent> events = events_since(store(), std::nullopt, 0).value();
      ASSERT_EQ(events.back().kind, "undo.applied");
      EXPECT_EQ(events.back().data["restored"],
                "previous content restored (" + hash_hex("old") + ")");
    }
    ASSERT_TRUE(store().read([&](sql::Connection& c) -> Result<void> {
      TRY(c.set_busy_timeout(kBusyTimeoutMs));
      return {};
    }));
    EXPECT_TRUE(list_meta(store(), kUndoWritingKey).value().empty());
    EXPECT_TRUE(list_meta(store(), kUndoChangedKey).value().empty());
  }
}

TEST_F(UndoTest, ATriedAgainUndoReplacesWhatAKilledOneLeftButNotWhatAnotherWrites) {
  const fs::path target = m_workspace / "notes.txt";
  write(target, "old");
  const std::string id = write_call("notes.txt", "new");
  const fs::path temporary = m_workspace / write_temporary_name(id);

  // Another undo of the call writes its file now: it keeps it, and nothing is restored.
  write(temporary, "ol");
  {
    UniqueFd writing(::open(temporary.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(writing.get(), LOCK_EX), 0);
    EXPECT_EQ(undo(id), "error: call " + id +
                            " is being undone by another request; try again once it has finished");
    EXPECT_EQ(read(temporary), "ol");
    EXPECT_EQ(read(target), "new");
  }

  // Once its writer is gone, what it left is replaced.
  EXPECT_EQ(undo(id), target.string() + ": previous content restored (" + hash_hex("old") + ")");
  EXPECT_EQ(read(target), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(m_workspace), {}), 1);
}

}  // namespace
}  // namespace brenvik::tools::testing
