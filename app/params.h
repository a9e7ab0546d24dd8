#pragma once

// Readers of a local method's parameters. Every parameter is a member of the params object,
// looked up by its exact name through base's member(); params that are not an object have no
// members. Required text is base's get_required_field. Integers keep
// their whole JSON range (-2^63 to 2^64-1) and never wrap: each use checks its own range.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_members.h"
#include "base/json_writer.h"
#include "base/result.h"

namespace brenvik::app {

// A JSON integer as written: anything from -2^63 to 2^64-1.
struct JsonInteger {
  bool negative = false;
  uint64_t magnitude = 0;  // the absolute value

  std::optional<int64_t> as_i64() const;
  std::optional<uint64_t> as_u64() const;
  bool operator==(const JsonInteger&) const = default;
};

// Optional text: the string when the member is one; any other value counts as absent.
std::optional<std::string> optional_text(const JsonValue& params, std::string_view name);

// Optional setting text: a string member trimmed of white space at both ends (an empty result
// means "clear the setting"); nullopt when absent or not a string ("leave it as it is").
std::optional<std::string> optional_setting_text(const JsonValue& params, std::string_view name);

// The most a text stored in the settings files may hold (a name, an address, a model, a key, a
// command word): far beyond any real one, and small enough that what the settings echo stays
// small.
inline constexpr size_t kMaxSettingBytes = 4096;

// Fails with "`{name}` is too long: at most 4096 bytes" when `text` is longer than
// kMaxSettingBytes.
Result<void> check_setting_size(std::string_view name, std::string_view text);

// Required boolean: JSON true or false, else the method's own `missing` text.
Result<bool> required_bool(const JsonValue& params, std::string_view name,
                           std::string_view missing);

// Optional flag: true only for the JSON value true.
bool optional_flag(const JsonValue& params, std::string_view name);

// Optional boolean setting: the value when it is a JSON boolean, else nullopt.
std::optional<bool> optional_bool(const JsonValue& params, std::string_view name);

// Sequence number: a JSON integer of 0 or more (up to 2^64-1), else 0.
uint64_t sequence_number(const JsonValue& params, std::string_view name);

// Integer: a JSON integer, negative ones included; nullopt for anything else (a fraction, a
// text, absence).
std::optional<JsonInteger> integer_param(const JsonValue& params, std::string_view name);

// Count: a JSON integer of 0 or more taken modulo 2^32; nullopt for anything else.
std::optional<uint32_t> count_param(const JsonValue& params, std::string_view name);

// Port: a JSON integer of 0 or more taken modulo 2^16; `fallback` for anything else.
uint16_t port_param(const JsonValue& params, std::string_view name, uint16_t fallback);

// List of texts: a JSON array whose every element is a string; nullopt otherwise.
std::optional<std::vector<std::string>> text_list(const JsonValue& params, std::string_view name);

// Minutes as milliseconds, or nullopt when the product leaves the signed 64-bit range.
std::optional<int64_t> minutes_to_ms(const JsonInteger& minutes);

}  // namespace brenvik::app
