// Two handles on one file, as two processes on one data home have them: each tells the other's
// ledger appends from its own, each once, however their commits interleave.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "store/append.h"
#include "store/foreign_appends.h"
#include "store/ledger_reads.h"
#include "store/tests/state_fixture.h"

namespace brenvik::testing {
namespace {

class ForeignAppendsTest : public StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    auto other = open_store(m_path, key_from_byte('1'));
    ASSERT_TRUE(other) << other.error().message();
    m_other.emplace(std::move(*other));
  }

  static uint64_t append(Store& store, const std::string& kind) {
    auto appended = append_event(store, "s_1", kind, kActorSystem, JsonValue::object());
    if (!appended)
      ADD_FAILURE() << appended.error().message();
    return appended ? appended->seq : 0;
  }

  static std::vector<uint64_t> seqs(Store& store) {
    auto events = foreign_appends(store);
    if (!events) {
      ADD_FAILURE() << events.error().message();
      return {};
    }
    std::vector<uint64_t> out;
    for (const StoredEvent& event : *events)
      out.push_back(event.seq);
    return out;
  }

  Store& other() { return *m_other; }
  uint64_t watched_through() {
    std::optional<LedgerWatch> watch = ledger_watch(store());
    EXPECT_TRUE(watch);
    return watch ? watch->through : 0;
  }

  std::optional<Store> m_other;
};

TEST_F(ForeignAppendsTest, OnlyTheOtherHandlesAppendsSinceTheWatchBeganAreTold) {
  append(other(), "before.watch");
  LedgerWatch watch = watch_ledger(store()).value();
  EXPECT_EQ(watch.through, head_seq());
  EXPECT_EQ(seqs(store()), std::vector<uint64_t>{});

  uint64_t own = append(store(), "own.first");
  uint64_t theirs = append(other(), "theirs.first");
  // A transaction of ours that is taken back: its seq goes to the other handle's next event.
  auto taken_back = store().write([&](StoreTransaction& tx) -> Result<void> {
    TRY(append_in_transaction(tx, "s_1", "own.taken_back", kActorSystem, JsonValue::object()));
    return fail("taken back");
  });
  ASSERT_FALSE(taken_back);
  uint64_t reused = append(other(), "theirs.reused");
  EXPECT_EQ(reused, theirs + 1);
  uint64_t own_last = append(store(), "own.last");

  auto events = foreign_appends(store());
  ASSERT_TRUE(events) << events.error().message();
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0].seq, theirs);
  EXPECT_EQ((*events)[0].kind, "theirs.first");
  EXPECT_EQ((*events)[1].seq, reused);
  EXPECT_EQ((*events)[1].kind, "theirs.reused");
  EXPECT_EQ(watched_through(), own_last);
  // Told once: nothing new since.
  EXPECT_EQ(seqs(store()), std::vector<uint64_t>{});
  for (uint64_t seq : {own, own_last})
    EXPECT_TRUE(appended_here(store(), seq)) << seq;
  for (uint64_t seq : {theirs, reused})
    EXPECT_FALSE(appended_here(store(), seq)) << seq;
  EXPECT_TRUE(appended_here(other(), reused));

  // Only our own commits since: nothing to tell, and the watch moves past them.
  uint64_t alone = append(store(), "own.alone");
  EXPECT_EQ(seqs(store()), std::vector<uint64_t>{});
  EXPECT_EQ(watched_through(), alone);
  uint64_t next = append(other(), "theirs.next");
  EXPECT_EQ(seqs(store()), std::vector<uint64_t>{next});

  // Without a watch nothing is told; a new one begins at the ledger's end.
  unwatch_ledger(store());
  EXPECT_FALSE(foreign_appends(store()));
  append(other(), "theirs.unwatched");
  ASSERT_TRUE(watch_ledger(store()));
  EXPECT_EQ(seqs(store()), std::vector<uint64_t>{});
}

// One commit of ours counts once, however many events it holds: another's events just before
// and after it are told, and none of ours.
TEST_F(ForeignAppendsTest, AnotherHandlesEventsAroundALargeCommitOfOursAreToldOnce) {
  ASSERT_TRUE(watch_ledger(store()));
  uint64_t theirs = append(other(), "theirs");
  auto many = store().write([](StoreTransaction& tx) -> Result<std::vector<uint64_t>> {
    std::vector<uint64_t> out;
    for (size_t i = 0; i < kOwnCommitsKept + 8; ++i)
      out.push_back(
          TRY(append_in_transaction(tx, "s_1", "own.many", kActorSystem, JsonValue::object())).seq);
    return out;
  });
  ASSERT_TRUE(many) << many.error().message();
  uint64_t after = append(other(), "theirs.after");
  EXPECT_EQ(seqs(store()), (std::vector<uint64_t>{theirs, after}));
  EXPECT_EQ(seqs(store()), std::vector<uint64_t>{});
  EXPECT_EQ(watched_through(), after);
  for (uint64_t seq : {theirs, after})
    EXPECT_FALSE(appended_here(store(), seq)) << seq;
  for (uint64_t seq : {many->front(), many->back()})
    EXPECT_TRUE(appended_here(store(), seq)) << seq;
}

// Both handles append in transactions of one to three events from threads of their own while a
// third thread watches through the first: it is told exactly the second's events, each once, in
// seq order.
TEST_F(ForeignAppendsTest, RacingAppendsOfTheOtherHandleAreEachToldOnce) {
  constexpr int kRounds = 150;
  ASSERT_TRUE(watch_ledger(store()));
  std::vector<uint64_t> theirs;
  std::vector<uint64_t> told;
  std::atomic<int> writing{2};
  auto writer = [&writing](Store store, std::vector<uint64_t>* appended) {
    for (int round = 0; round < kRounds; ++round) {
      auto seqs = store.write([&](StoreTransaction& tx) -> Result<std::vector<uint64_t>> {
        std::vector<uint64_t> out;
        for (int i = 0; i <= round % 3; ++i)
          out.push_back(
              TRY(append_in_transaction(tx, "s_1", "x", kActorSystem, JsonValue::object())).seq);
        return out;
      });
      if (!seqs) {
        ADD_FAILURE() << seqs.error().message();
        continue;
      }
      if (appended)
        appended->insert(appended->end(), seqs->begin(), seqs->end());
    }
    --writing;
  };
  {
    std::jthread ours(writer, store(), nullptr);
    std::jthread other_writer(writer, other(), &theirs);
    std::jthread watcher([&] {
      for (;;) {
        bool last = writing.load() == 0;
        for (uint64_t seq : seqs(store()))
          told.push_back(seq);
        if (last)
          return;
        std::this_thread::yield();
      }
    });
  }
  EXPECT_EQ(told, theirs);
  EXPECT_EQ(watched_through(), head_seq());
}

}  // namespace
}  // namespace brenvik::testing
