#pragma once

// Reading members of loosely shaped JSON (a service's answers, event bodies): a member of
// something that is not an object, or a member of the wrong kind, counts as absent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_writer.h"

namespace brenvik {

inline const JsonValue* member(const JsonValue& value, std::string_view name) {
  if (!value.is_object())
    return nullptr;
  auto it = value.find(name);
  return it == value.end() ? nullptr : &*it;
}

inline const std::string* string_member(const JsonValue& value, std::string_view name) {
  const JsonValue* found = member(value, name);
  return found && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

// The same as a copy, for a value that outlives the JSON it came from.
inline std::optional<std::string> optional_string_member(const JsonValue& value,
                                                         std::string_view name) {
  const std::string* found = string_member(value, name);
  return found ? std::optional<std::string>(*found) : std::nullopt;
}

inline std::string string_or_empty(const JsonValue& value, std::string_view name) {
  const std::string* found = string_member(value, name);
  return found ? *found : std::string();
}

// A non-negative integer member.
inline std::optional<uint64_t> count_member(const JsonValue& value, std::string_view name) {
  const JsonValue* found = member(value, name);
  if (!found || !found->is_number_unsigned())
    return std::nullopt;
  return found->get<uint64_t>();
}

}  // namespace brenvik
