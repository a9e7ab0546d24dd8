#include "store/store_error.h"

namespace brenvik {

std::string StoreError::message() const {
  switch (m_kind) {
    case Kind::Sql:
      return "database: " + m_text;
    case Kind::Json:
      return m_text;
    case Kind::NotFound:
      return "not found: " + m_text;
    case Kind::State:
      return "invalid state: " + m_text;
    case Kind::WrongKey:
      return "this database was written by another device key";
  }
  return m_text;
}

std::string store_error_message(const StoreError& error) {
  return error.message();
}

StoreError::operator Error() const {
  return Error(message(), m_kind == Kind::NotFound ? ErrorKind::NotFound : m_error_kind);
}

}  // namespace brenvik
