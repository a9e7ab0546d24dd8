#include "store/store_error.h"

#include <utility>

namespace brenvik {

Error not_found_error(std::string what) {
  return Error("not found: " + std::move(what), ErrorKind::NotFound);
}

Error state_error(std::string rule) {
  return Error("invalid state: " + std::move(rule), ErrorKind::InvalidState);
}

Error wrong_key_error() {
  return Error("this database was written by another device key", ErrorKind::WrongKey);
}

}  // namespace brenvik
