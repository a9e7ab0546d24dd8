#include "store/store.h"

namespace brenvik {

Store::Store(sql::Connection conn, SigningKey key)
    : m_shared(std::make_shared<Shared>(std::move(conn), std::move(key))) {}

}  // namespace brenvik
