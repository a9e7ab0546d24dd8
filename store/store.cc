#include "store/store.h"

namespace brenvik {

Store::Store(sql::Connection conn, SigningKey key)
    : m_shared(std::make_shared<Shared>(std::move(conn), std::move(key))) {}

Result<void> Store::close() {
  MutexLock lock(m_shared->mutex);
  if (m_shared->closed)
    return {};
  m_shared->closed = true;
  // Passive: it waits for no other connection, and copies what no reader still needs; when this
  // is the last connection, closing copies the rest and removes the -wal.
  auto copied = m_shared->conn.exec("PRAGMA wal_checkpoint(PASSIVE)");
  m_shared->conn = sql::Connection();
  if (!copied)
    return tl::unexpected(Error(std::move(copied).error()));
  return {};
}

void Store::note_committed(const std::vector<uint64_t>& appended) {
  OwnAppends& own = m_shared->own_appends;
  own.add(appended);
  if (!own.crowded())
    return;
  // Many commits since the watch last looked (a lone process, whose watch is not asked): when no
  // other connection committed meanwhile, they are all ours and need not be kept for it.
  auto stmt = m_shared->conn.cached("PRAGMA data_version");
  if (stmt && stmt->step_row())
    own.settle(stmt->column_int(0));
}

}  // namespace brenvik
