/*
 * Turns members of a method's params object into typed values: texts, booleans, lists of texts and
 * integers. An integer goes through JsonInteger, a sign and a magnitude that hold any JSON integer
 * from -2^63 to 2^64-1. as_i64 and as_u64 then check the range a caller needs, and count_param and
 * port_param narrow the result further. A missing member, or one of the wrong type, becomes
 * nullopt, a fallback or 0; only required_bool fails, with the caller's own text.
 */
#include "app/params.h"

#include <limits>
#include <string>

#include "base/utf8.h"

namespace brenvik::app {

std::optional<int64_t> JsonInteger::as_i64() const {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (!negative)
    return magnitude <= kMax ? std::optional<int64_t>(static_cast<int64_t>(magnitude))
                             : std::nullopt;
  if (magnitude <= kMax)
    return -static_cast<int64_t>(magnitude);
  // The one negative magnitude past kMax that still fits: 2^63 gives INT64_MIN, while 2^63+1 gives
  // nullopt.
  if (magnitude == kMax + 1)
    return std::numeric_limits<int64_t>::min();
  return std::nullopt;
}

std::optional<uint64_t> JsonInteger::as_u64() const {
  // A negative flag with magnitude 0 still reads as 0.
  if (negative && magnitude != 0)
    return std::nullopt;
  return magnitude;
}

std::optional<std::string> optional_text(const JsonValue& params, std::string_view name) {
  const JsonValue* value = member(params, name);
  if (!value || !value->is_string())
    return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::string> optional_setting_text(const JsonValue& params, std::string_view name) {
  const JsonValue* value = member(params, name);
  if (!value || !value->is_string())
    return std::nullopt;
  return std::string(trim_white_space(value->get_ref<const std::string&>()));
}

Result<void> check_setting_size(std::string_view name, std::string_view text) {
  // Counts bytes, not characters, so a text of 2048 two-byte UTF-8 characters is exactly at the
  // limit.
  if (text.size() > kMaxSettingBytes)
    return fail("`" + std::string(name) + "` is too long: at most " +
                    std::to_string(kMaxSettingBytes) + " bytes",
                ErrorKind::InvalidInput);
  return {};
}

Result<bool> required_bool(const JsonValue& params, std::string_view name,
                           std::string_view missing) {
  const JsonValue* value = member(params, name);
  if (!value || !value->is_boolean())
    return fail(std::string(missing), ErrorKind::InvalidInput);
  return value->get<bool>();
}

bool optional_flag(const JsonValue& params, std::string_view name) {
  const JsonValue* value = member(params, name);
  // Only a JSON boolean counts, so the string "true" reads as false.
  return value && value->is_boolean() && value->get<bool>();
}

std::optional<bool> optional_bool(const JsonValue& params, std::string_view name) {
  const JsonValue* value = member(params, name);
  if (!value || !value->is_boolean())
    return std::nullopt;
  return value->get<bool>();
}

std::optional<JsonInteger> integer_param(const JsonValue& params, std::string_view name) {
  const JsonValue* value = member(params, name);
  if (!value)
    return std::nullopt;
  // Unsigned is tested first, because is_number_integer also holds for unsigned numbers, and
  // reading one above 2^63-1 as int64_t would not keep its value.
  if (value->is_number_unsigned())
    return JsonInteger{false, value->get<uint64_t>()};
  // For v = -2^63: v+1 is -2^63+1, its negation is 2^63-1, and adding 1 gives the magnitude 2^63.
  if (value->is_number_integer()) {
    int64_t v = value->get<int64_t>();
    if (v >= 0)
      return JsonInteger{false, static_cast<uint64_t>(v)};
    // -(v + 1) + 1 never overflows, also for the smallest value.
    return JsonInteger{true, static_cast<uint64_t>(-(v + 1)) + 1};
  }
  return std::nullopt;
}

uint64_t sequence_number(const JsonValue& params, std::string_view name) {
  auto value = integer_param(params, name);
  if (!value)
    return 0;
  // A negative number, such as -5, gives 0, the same as absence.
  return value->as_u64().value_or(0);
}

std::optional<uint32_t> count_param(const JsonValue& params, std::string_view name) {
  auto value = integer_param(params, name);
  if (!value || !value->as_u64())
    return std::nullopt;
  return static_cast<uint32_t>(*value->as_u64());  // modulo 2^32
}

uint16_t port_param(const JsonValue& params, std::string_view name, uint16_t fallback) {
  auto value = integer_param(params, name);
  // A negative port falls back, but 65537 becomes port 1.
  if (!value || !value->as_u64())
    return fallback;
  return static_cast<uint16_t>(*value->as_u64());  // modulo 2^16
}

std::optional<std::vector<std::string>> text_list(const JsonValue& params, std::string_view name) {
  const JsonValue* value = member(params, name);
  if (!value || !value->is_array())
    return std::nullopt;
  std::vector<std::string> out;
  out.reserve(value->size());
  for (const JsonValue& item : *value) {
    // One element that is not a string rejects the whole list, so ["a", 1] gives nullopt.
    if (!item.is_string())
      return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::optional<int64_t> minutes_to_ms(const JsonInteger& minutes) {
  auto value = minutes.as_i64();
  int64_t ms = 0;
  // 153722867280912 minutes is the largest positive count that fits; one minute more overflows and
  // gives nullopt.
  if (!value || __builtin_mul_overflow(*value, int64_t{60'000}, &ms))
    return std::nullopt;
  return ms;
}

}  // namespace brenvik::app
