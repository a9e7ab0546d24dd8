#pragma once

// Reading members of loosely shaped JSON (a service's answers, event bodies, a request's
// params): a member of something that is not an object, or a member of the wrong kind, counts as
// absent. Every reader of members finds them through member().

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_writer.h"
#include "base/result.h"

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

// A required text parameter: the string member (used as given, maybe empty); "missing `{name}`"
// (InvalidInput) when the value is no object, or the member is absent or not a string.
inline Result<std::string> get_required_field(const JsonValue& params, std::string_view name) {
  const std::string* found = string_member(params, name);
  if (!found)
    return fail("missing `" + std::string(name) + "`", ErrorKind::InvalidInput);
  return *found;
}

// A non-negative integer member.
inline std::optional<uint64_t> count_member(const JsonValue& value, std::string_view name) {
  const JsonValue* found = member(value, name);
  if (!found || !found->is_number_unsigned())
    return std::nullopt;
  return found->get<uint64_t>();
}

}  // namespace brenvik
