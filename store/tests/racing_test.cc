// Store operations racing from several threads, on one handle or on two handles on one file as
// two processes would have them.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/id.h"
#include "store/append.h"
#include "store/grants.h"
#include "store/ledger_reads.h"
#include "store/tests/state_fixture.h"
#include "store/tool_calls.h"

namespace brenvik::testing {
namespace {

using RacingTest = StateTest;

// Copies of one Store appending from many threads at once: every seq once, chain unbroken.
TEST_F(RacingTest, ManyThreadsAppendingKeepTheChain) {
  // Eight threads of forty appends each give 320 events, so with the genesis the ledger must end
  // at seq 321.
  constexpr int kThreads = 8;
  constexpr int kEach = 40;
  std::atomic<int> failures{0};
  {
    // Each jthread joins when this vector leaves the inner block, so every thread has finished
    // before the checks below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // Each thread takes its own copy of the Store by value; the lambda is mutable so that copy
      // can be passed to the append calls.
      threads.emplace_back([copy = store(), t, &failures]() mutable {
        for (int i = 0; i < kEach; ++i) {
          JsonValue data = JsonValue::object();
          data["thread"] = t;
          data["i"] = i;
          // Odd i takes the plain append path and even i the blob path under a per-thread session,
          // so the two append routes race against each other.
          bool ok = (i % 2) ? append_event(copy, std::nullopt, "x", kActorAgent, data).has_value()
                            : append_blob_event(copy, "s_" + std::to_string(t), "msg.user",
                                                kActorHuman, "content", std::to_string(i), data)
                                  .has_value();
          if (!ok)
            ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(head_seq(), 1u + kThreads * kEach);
  EXPECT_EQ(count("SELECT count(*) FROM ledger"), 1 + kThreads * kEach);
  auto events = events_since(store(), std::nullopt, 0);
  ASSERT_TRUE(events) << events.error().message();
  ASSERT_EQ(events->size(), head_seq());
  // The first event's prev is 64 zero characters; each later event's prev must equal the hash of
  // the event before it.
  std::string prev = std::string(64, '0');
  for (uint64_t seq = 1; seq <= head_seq(); ++seq) {
    // events_since returned events in seq order from 1, so seq maps to index seq - 1.
    const StoredEvent& event = (*events)[seq - 1];
    ASSERT_EQ(event.seq, seq);
    ASSERT_EQ(event_at(seq).prev, prev);
    prev = event.hash;
  }
}

TEST_F(RacingTest, TwoRacingUndosNeverBothRestore) {
  std::string session = add_session();
  // A second handle on the same file with the same key, standing in for another process.
  auto second = open_store(m_path, key_from_byte('1'));
  ASSERT_TRUE(second) << second.error().message();
  for (int round = 0; round < 10; ++round) {
    std::string id = "race" + std::to_string(round);
    ASSERT_TRUE(propose_tool_call(store(), session, id, "write_file", R"({"path":"/w/a"})",
                                  "write_reversible"));
    ASSERT_TRUE(transition_tool_call(store(), id, {"proposed"}, kCallApproved, "policy.decided",
                                     "system", JsonValue{{"decision", "allow"}}));
    ASSERT_TRUE(transition_tool_call(store(), id, {"approved"}, kCallExecuting, "tool.started",
                                     "agent", JsonValue::object()));
    ASSERT_TRUE(
        finish_tool_call(store(), id, true, "ok", UndoRecord{"/w/a", "absent"}, JsonValue()));
    Result<void> first_undo;
    Result<void> second_undo;
    // Both threads undo the same finished call at once, one through each handle.
    std::thread a([&] { first_undo = mark_undone(store(), id, "restored"); });
    std::thread b([&] { second_undo = mark_undone(*second, id, "restored"); });
    a.join();
    b.join();
    // Exactly one undo may succeed; the loser must report the call as already undone.
    EXPECT_NE(first_undo.has_value(), second_undo.has_value()) << id;
    const auto& loser = first_undo ? second_undo : first_undo;
    if (!loser) {
      EXPECT_EQ(loser.error().message(), "invalid state: call " + id + " was already undone");
    }
  }
  // One successful undo per round over ten rounds.
  EXPECT_EQ(events_of_kind("undo.applied"), 10);
}

TEST_F(RacingTest, LastGrantUseGoesToOneOfTwoRacingRuns) {
  auto second = open_store(m_path, key_from_byte('1'));
  ASSERT_TRUE(second) << second.error().message();
  for (int round = 0; round < 20; ++round) {
    // The assertions below require that only one of the two racing uses returns true for this
    // grant.
    auto g = issue_grant(store(), Scope{Scope::Tool{"t"}}, std::nullopt, 1);
    ASSERT_TRUE(g);
    // Both results start as false so each Result holds a value before its thread overwrites it.
    Result<bool> first_use = false;
    Result<bool> second_use = false;
    std::thread a([&] { first_use = count_grant_use(store(), g->id, now_ms()); });
    std::thread b([&] { second_use = count_grant_use(*second, g->id, now_ms()); });
    a.join();
    b.join();
    ASSERT_TRUE(first_use && second_use);
    EXPECT_NE(*first_use, *second_use) << "round " << round;
  }
}

// The store closed while threads still append, as at a clean exit: an append either committed and
// is in the database file itself, or failed with the closed store's error and left nothing;
// none runs on the closed connection.
TEST_F(RacingTest, ClosingWhileThreadsAppendKeepsEveryCommittedEventInTheFile) {
  constexpr int kThreads = 6;
  std::atomic<int> committed{0};
  std::atomic<int> refused{0};
  std::atomic<int> other{0};
  // Set only after a thread's first append returns, so close comes after the appends have begun.
  std::atomic<bool> started{false};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([copy = store(), &committed, &refused, &other, &started]() mutable {
        // Each thread appends until its first failure and then stops.
        for (;;) {
          auto appended = append_event(copy, std::nullopt, "x", kActorAgent, JsonValue::object());
          started = true;
          if (appended) {
            ++committed;
          } else if (appended.error().message() == "database: the store is closed") {
            ++refused;
            return;
          } else {
            ++other;
            return;
          }
        }
      });
    }
    while (!started)
      std::this_thread::yield();
    // Close while appends are still running; the threads are joined when the block ends.
    ASSERT_TRUE(store().close());
  }
  EXPECT_EQ(other.load(), 0);
  // Every thread must end on the closed-store error and never on any other failure.
  EXPECT_EQ(refused.load(), kThreads);
  std::filesystem::create_directories(m_dir.path() / "copy");
  // Only the main database file is copied, with no -wal beside it, so the count shows what the
  // file itself holds.
  std::filesystem::copy_file(m_path, m_dir.file("copy/brenvik.db"));
  sql::Connection copy = raw_connection(m_dir.file("copy/brenvik.db"));
  // The genesis plus every append that reported success.
  EXPECT_EQ(query_int(copy, "SELECT count(*) FROM ledger"), 1 + committed.load());
}

}  // namespace
}  // namespace brenvik::testing
