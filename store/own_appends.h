#pragma once

// The seqs of the ledger events that one connection committed, so that what other connections
// (other processes on the same data home) appended can be told apart: every process signs with
// the same device key, so the events themselves cannot tell. Each commit is kept as the range of
// seqs it appended, so one commit of any size costs one entry.
//
// It also holds where the connection's ledger watch stands (store/foreign_appends.h). Every
// commit after that point stays known, however many there are, so that the watch tells each
// event exactly; older commits are kept only up to kOwnCommitsKept, for the runs that ask about
// events they have just read. An older seq is "forgotten": neither known as ours nor as another's.
//
// Not thread-safe: the store keeps one under its lock.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>

namespace brenvik {

inline constexpr size_t kOwnCommitsKept = 8192;

// Where a watch of the ledger stands.
struct LedgerWatch {
  uint64_t through = 0;      // every event up to this seq has been looked at
  int64_t data_version = 0;  // the connection's data version when the events were last read
};

class OwnAppends {
 public:
  enum class Origin { Own, Other, Forgotten };

  // Adds the seqs of one committed transaction. Commits follow one another under the store lock
  // and each appends after the ledger's last row, so seqs only grow.
  void add(std::span<const uint64_t> seqs);

  // Whether this connection committed the event with this seq.
  Origin origin(uint64_t seq) const;

  // The newest seq this connection committed, or 0.
  uint64_t newest() const { return m_ranges.empty() ? m_forgotten_through : m_ranges.back().last; }

  // The watch, when one is on.
  const std::optional<LedgerWatch>& watch() const { return m_watch; }
  // Puts the watch where it now stands (begun, or moved after a look).
  void set_watch(LedgerWatch watch);
  void end_watch();

  // Whether commits after the watch outnumber what is kept; settle() may then move it.
  bool crowded() const;
  // Given the connection's data version just after a commit: when it is still the watch's, no
  // other connection committed since the watch last read, so every event after it is ours and
  // the watch moves to the newest.
  void settle(int64_t data_version);

  // How many commits are known, for tests.
  size_t commits_kept() const { return m_ranges.size(); }

 private:
  struct Range {
    uint64_t first;
    uint64_t last;
  };

  // Forgets the oldest commits beyond kOwnCommitsKept that the watch has looked past.
  void prune();

  std::deque<Range> m_ranges;        // ascending, disjoint
  uint64_t m_forgotten_through = 0;  // seqs up to here that no range holds are no longer known
  std::optional<LedgerWatch> m_watch;
};

}  // namespace brenvik
