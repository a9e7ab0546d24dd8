/*
 * Records which ledger seqs this connection committed, as ascending ranges, so that origin() can
 * tell its own events from other connections' ones. add() extends or appends ranges and prune()
 * drops the oldest once more than kOwnCommitsKept are held. While a watch is on, only ranges at or
 * below its `through` may be dropped. settle() can advance `through` and so free ranges.
 */
#include "store/own_appends.h"

#include <algorithm>

namespace brenvik {

void OwnAppends::add(std::span<const uint64_t> seqs) {
  for (uint64_t seq : seqs) {
    // A seq right after the newest range extends it, even across commits. With [5,7], adding {8,9}
    // gives [5,9], and adding {12} then opens [12,12].
    if (!m_ranges.empty() && seq == m_ranges.back().last + 1)
      m_ranges.back().last = seq;
    else
      m_ranges.push_back(Range{seq, seq});
  }
  prune();
}

OwnAppends::Origin OwnAppends::origin(uint64_t seq) const {
  // The range before the first one starting above seq is the only one that can hold it. With [5,9]
  // and [12,12], seq 8 is Own and seq 10 is not.
  auto after = std::upper_bound(m_ranges.begin(), m_ranges.end(), seq,
                                [](uint64_t s, const Range& range) { return s < range.first; });
  if (after != m_ranges.begin() && seq <= std::prev(after)->last)
    return Origin::Own;
  return seq <= m_forgotten_through ? Origin::Forgotten : Origin::Other;
}

void OwnAppends::set_watch(LedgerWatch watch) {
  m_watch = watch;
  prune();
}

void OwnAppends::end_watch() {
  m_watch.reset();
  prune();
}

bool OwnAppends::crowded() const {
  return m_watch && m_ranges.size() > kOwnCommitsKept;
}

void OwnAppends::settle(int64_t data_version) {
  if (!m_watch || m_watch->data_version != data_version)
    return;
  m_watch->through = std::max(m_watch->through, newest());
  prune();
}

void OwnAppends::prune() {
  while (m_ranges.size() > kOwnCommitsKept &&
         (!m_watch || m_ranges.front().last <= m_watch->through)) {
    m_forgotten_through = m_ranges.front().last;
    m_ranges.pop_front();
  }
}

}  // namespace brenvik
