#pragma once

// The seqs of the ledger events that one connection committed, so that what other connections
// (other processes on the same data home) appended can be told apart: every process signs with
// the same device key, so the events themselves cannot tell. Only the newest kOwnAppendsKept are
// kept; an older seq is "forgotten", neither known as ours nor as another's.
//
// Not thread-safe: the store keeps one under its lock.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>

namespace brenvik {

inline constexpr size_t kOwnAppendsKept = 8192;

class OwnAppends {
 public:
  enum class Origin { Own, Other, Forgotten };

  // Adds the seqs of one committed transaction. Commits follow one another under the store lock
  // and each appends after the ledger's last row, so seqs only grow.
  void add(std::span<const uint64_t> seqs);

  // Whether this connection committed the event with this seq.
  Origin origin(uint64_t seq) const;

  // The newest seq this connection committed, or 0.
  uint64_t newest() const { return m_seqs.empty() ? m_forgotten_through : m_seqs.back(); }

 private:
  std::deque<uint64_t> m_seqs;       // ascending
  uint64_t m_forgotten_through = 0;  // seqs up to here are no longer known
};

}  // namespace brenvik
