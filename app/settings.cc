#include "app/settings.h"

#include <cstdlib>

#include "app/private_files.h"
#include "base/json_reader.h"
#include "base/utf8.h"

namespace brenvik::app {
namespace {

std::filesystem::path config_path(const std::filesystem::path& home) {
  return home / "config.json";
}
std::filesystem::path secrets_path(const std::filesystem::path& home) {
  return home / "secrets.json";
}

// The secrets object as it stands; an empty one for anything else.
JsonValue read_secrets(const std::filesystem::path& home) {
  auto text = read_small_file(secrets_path(home));
  if (!text)
    return JsonValue::object();
  auto value = parse_json(*text);
  if (!value || !value->is_object())
    return JsonValue::object();
  return std::move(*value);
}

// Two-space indentation, no line break at the end; invalid UTF-8 never reaches here since every
// value came in as text through the reader or a caller's string.
std::string indented(const JsonValue& value) {
  return value.dump(2, ' ', false, JsonValue::error_handler_t::replace);
}

}  // namespace

Config load_config(const std::filesystem::path& data_home) {
  auto text = read_small_file(config_path(data_home));
  if (!text)
    return Config{};
  auto config = parse_config(*text);
  if (!config)
    return Config{};
  return std::move(*config);
}

Result<void> save_config(const std::filesystem::path& data_home, const Config& config) {
  SettingsLock lock = TRY(SettingsLock::acquire(data_home));
  return replace_file(config_path(data_home), config_to_json(config), 0666);
}

Result<void> update_config(const std::filesystem::path& data_home,
                           const std::function<Result<void>(Config&)>& change) {
  SettingsLock lock = TRY(SettingsLock::acquire(data_home));
  Config config = load_config(data_home);
  TRY(change(config));
  return replace_file(config_path(data_home), config_to_json(config), 0666);
}

std::optional<std::string> find_secret(const std::filesystem::path& data_home,
                                       std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value && *value != '\0' && is_valid_utf8(value))
      return std::string(value);
  }
  JsonValue secrets = read_secrets(data_home);
  for (std::string_view name : names) {
    auto found = secrets.find(std::string(name));
    if (found != secrets.end() && found->is_string())
      return found->get<std::string>();
  }
  return std::nullopt;
}

Result<void> store_secret(const std::filesystem::path& data_home, std::string_view name,
                          std::string_view value) {
  SettingsLock lock = TRY(SettingsLock::acquire(data_home));
  JsonValue secrets = read_secrets(data_home);
  secrets[std::string(name)] = std::string(value);
  return replace_file(secrets_path(data_home), indented(secrets), 0600);
}

}  // namespace brenvik::app
