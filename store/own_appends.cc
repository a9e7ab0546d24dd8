#include "store/own_appends.h"

#include <algorithm>

namespace brenvik {

void OwnAppends::add(std::span<const uint64_t> seqs) {
  for (uint64_t seq : seqs) {
    m_seqs.push_back(seq);
    if (m_seqs.size() > kOwnAppendsKept) {
      m_forgotten_through = m_seqs.front();
      m_seqs.pop_front();
    }
  }
}

OwnAppends::Origin OwnAppends::origin(uint64_t seq) const {
  if (seq <= m_forgotten_through)
    return Origin::Forgotten;
  return std::binary_search(m_seqs.begin(), m_seqs.end(), seq) ? Origin::Own : Origin::Other;
}

}  // namespace brenvik
