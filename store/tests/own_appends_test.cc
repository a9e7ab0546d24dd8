// Which seqs a connection knows as its own: exactly those of its commits after where its watch
// stands, and a bounded number of older commits.

#include <gtest/gtest.h>

#include <vector>

#include "store/own_appends.h"

namespace brenvik::testing {
namespace {

using Origin = OwnAppends::Origin;

// Commits of one event each, at every other seq from `first` on (another's in between).
void commit_alternate(OwnAppends& own, uint64_t first, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    uint64_t seq = first + 2 * i;
    own.add(std::vector<uint64_t>{seq});
  }
}

TEST(OwnAppends, EachCommitIsKnownWhateverItsSize) {
  OwnAppends own;
  std::vector<uint64_t> large;
  for (uint64_t seq = 11; seq < 11 + 3 * kOwnCommitsKept; ++seq)
    large.push_back(seq);
  own.add(std::vector<uint64_t>{2, 3});
  own.add(std::vector<uint64_t>{5});
  own.add(large);
  struct Case {
    uint64_t seq;
    Origin origin;
  } cases[] = {{1, Origin::Other},
               {2, Origin::Own},
               {3, Origin::Own},
               {4, Origin::Other},
               {5, Origin::Own},
               {6, Origin::Other},
               {10, Origin::Other},
               {11, Origin::Own},
               {large.back(), Origin::Own},
               {large.back() + 1, Origin::Other}};
  for (const Case& c : cases)
    EXPECT_EQ(own.origin(c.seq), c.origin) << c.seq;
  EXPECT_EQ(own.newest(), large.back());
  EXPECT_EQ(own.commits_kept(), 3u);
}

TEST(OwnAppends, CommitsAfterTheWatchAreAllKeptAndOlderOnesBounded) {
  OwnAppends own;
  own.set_watch(LedgerWatch{1, 7});
  commit_alternate(own, 2, 2 * kOwnCommitsKept);
  // The watch has looked at none of them: every one stays known.
  EXPECT_EQ(own.commits_kept(), 2 * kOwnCommitsKept);
  EXPECT_EQ(own.origin(2), Origin::Own);
  EXPECT_EQ(own.origin(3), Origin::Other);
  EXPECT_TRUE(own.crowded());

  // Another connection committed since the watch read: nothing can be let go.
  own.settle(8);
  EXPECT_EQ(own.commits_kept(), 2 * kOwnCommitsKept);
  EXPECT_EQ(own.watch()->through, 1u);

  // Once the watch has looked past them, only the newest are kept.
  uint64_t middle = 2 + 2 * (kOwnCommitsKept - 1);
  own.set_watch(LedgerWatch{middle, 8});
  EXPECT_EQ(own.commits_kept(), kOwnCommitsKept);
  EXPECT_EQ(own.origin(2), Origin::Forgotten);
  EXPECT_EQ(own.origin(middle + 2), Origin::Own);
  EXPECT_EQ(own.origin(middle + 3), Origin::Other);
  EXPECT_FALSE(own.crowded());
}

TEST(OwnAppends, ALoneWatchIsMovedPastOwnCommitsWhenNobodyElseCommitted) {
  OwnAppends own;
  own.set_watch(LedgerWatch{1, 7});
  for (uint64_t seq = 2; seq < 2 + 3 * kOwnCommitsKept; seq += 2) {
    own.add(std::vector<uint64_t>{seq});
    // What the store does after each commit, the data version still the watch's.
    if (own.crowded())
      own.settle(7);
  }
  EXPECT_EQ(own.commits_kept(), kOwnCommitsKept);
  EXPECT_GT(own.watch()->through, 2 * kOwnCommitsKept);
  EXPECT_EQ(own.origin(own.newest()), Origin::Own);
}

TEST(OwnAppends, WithoutAWatchOnlyTheNewestCommitsAreKept) {
  OwnAppends own;
  commit_alternate(own, 2, kOwnCommitsKept + 3);
  EXPECT_EQ(own.commits_kept(), kOwnCommitsKept);
  EXPECT_EQ(own.origin(2), Origin::Forgotten);
  EXPECT_EQ(own.origin(8), Origin::Own);
  EXPECT_FALSE(own.crowded());
}

}  // namespace
}  // namespace brenvik::testing
