#include "app/settings.h"

#include <sys/stat.h>

#include <cerrno>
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

std::string shown_path(const std::filesystem::path& path) {
  return to_valid_utf8(path.native());
}

// The file's text, or nothing when there is no file. A link to a missing file is not "no file":
// writing there would replace the link, so it is an error like any file that does not read.
Result<std::optional<std::string>> read_settings_file(const std::filesystem::path& path) {
  auto text = read_small_file(path);
  if (text)
    return std::optional<std::string>(std::move(*text));
  if (text.error().is(ErrorKind::NotFound)) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT)
      return std::optional<std::string>();
    return fail(shown_path(path) + ": a link to a missing file", ErrorKind::InvalidInput);
  }
  return tl::unexpected(text.error().context(shown_path(path)));
}

// The secrets object; an empty one when there is no file or it holds null. Fails with
// "{path}: {why}" for a file that does not read or holds anything else.
Result<JsonValue> read_secrets(const std::filesystem::path& home) {
  const std::filesystem::path path = secrets_path(home);
  std::optional<std::string> text = TRY(read_settings_file(path));
  if (!text)
    return JsonValue::object();
  auto value = parse_json(*text);
  if (!value)
    return tl::unexpected(value.error().context(shown_path(path)));
  if (value->is_null())
    return JsonValue::object();
  if (!value->is_object())
    return fail(shown_path(path) + ": not a JSON object", ErrorKind::InvalidInput);
  return std::move(*value);
}

// Two-space indentation, no line break at the end; invalid UTF-8 never reaches here since every
// value came in as text through the reader or a caller's string.
std::string indented(const JsonValue& value) {
  return value.dump(2, ' ', false, JsonValue::error_handler_t::replace);
}

}  // namespace

Result<Config> read_config(const std::filesystem::path& data_home) {
  const std::filesystem::path path = config_path(data_home);
  std::optional<std::string> text = TRY(read_settings_file(path));
  if (!text)
    return Config{};
  auto config = parse_config(*text);
  if (!config)
    return tl::unexpected(config.error().context(shown_path(path)));
  return std::move(*config);
}

Config load_config(const std::filesystem::path& data_home) {
  return read_config(data_home).value_or(Config{});
}

Result<Config> config_for_change(const std::filesystem::path& data_home) {
  return TRY_CONTEXT(read_config(data_home), "cannot change settings");
}

Result<void> save_config(const std::filesystem::path& data_home, const Config& config) {
  return update_config(data_home, [&config](Config& current) -> Result<void> {
    current = config;
    return {};
  });
}

Result<void> update_config(const std::filesystem::path& data_home,
                           const std::function<Result<void>(Config&)>& change) {
  SettingsLock lock = TRY(SettingsLock::acquire(data_home));
  Config config = TRY(config_for_change(data_home));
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
  JsonValue secrets = read_secrets(data_home).value_or(JsonValue::object());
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
  JsonValue secrets = TRY_CONTEXT(read_secrets(data_home), "cannot store the key");
  secrets[std::string(name)] = std::string(value);
  return replace_file(secrets_path(data_home), indented(secrets), 0600);
}

}  // namespace brenvik::app
