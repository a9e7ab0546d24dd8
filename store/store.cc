#include "store/store.h"

#include "store/wal.h"

namespace brenvik {

Store::Store(sql::Connection conn, SigningKey key)
    : m_shared(std::make_shared<Shared>(std::move(conn), std::move(key))) {}

Store::Shared::~Shared() {
  // The last copy gone without close(): SQLite's checkpoint at close still needs the room.
  if (conn.handle() != nullptr)
    (void)guard_wal_at_close(conn);
}

Result<void> Store::close() {
  MutexLock lock(m_shared->mutex);
  if (m_shared->closed)
    return {};
  m_shared->closed = true;
  // Passive: it waits for no other connection, and copies what no reader still needs; when this
  // is the last connection, closing copies the rest and removes the -wal. Without room for it, all
  // of it stays in the -wal.
  auto copied = fold_wal_before_close(m_shared->conn);
  m_shared->conn = sql::Connection();
  return copied;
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
