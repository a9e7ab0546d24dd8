#include "store/store.h"

#include <system_error>

namespace brenvik {

Store::Store(sql::Connection conn, SigningKey key)
    : m_shared(std::make_shared<Shared>(std::move(conn), std::move(key))) {}

std::unique_lock<std::mutex> Store::lock_connection() const {
  try {
    return std::unique_lock<std::mutex>(m_shared->mutex);
  } catch (const std::system_error&) {
    fatal("store lock");
  }
}

}  // namespace brenvik
