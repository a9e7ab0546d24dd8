#include "app/settings.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "app/private_files.h"
#include "base/json_reader.h"
#include "base/utf8.h"
#include "core/config_edit.h"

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

// A settings file as it stands: its text, and where a change of it goes.
struct SettingsFile {
  std::filesystem::path path;         // its name in the data home, as errors show it
  std::filesystem::path target;       // what a change replaces: `path`, or the file it links to
  std::optional<std::string> text;    // nothing when there is no file
  std::optional<mode_t> target_mode;  // the permission bits of a linked file
};

bool linked(const SettingsFile& file) {
  return file.target != file.path;
}

// The file's text, or nothing when there is no file. A link to a missing file is not "no file":
// writing there would replace the link, so it is an error like any file that does not read.
Result<SettingsFile> read_settings_file(const std::filesystem::path& path) {
  SettingsFile file{path, path, std::nullopt, std::nullopt};
  auto text = read_small_file(path);
  if (!text) {
    if (!text.error().is(ErrorKind::NotFound))
      return tl::unexpected(text.error().context(shown_path(path)));
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT)
      return file;
    return fail(shown_path(path) + ": a link to a missing file", ErrorKind::InvalidInput);
  }
  file.text = std::move(*text);
  // A link (into a dotfiles folder, say) stays a link: a change replaces the file it leads to.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved)
      return fail(shown_path(path) + ": " + std::strerror(errno), ErrorKind::Io);
    file.target = resolved;
    std::free(resolved);
    if (::stat(file.target.c_str(), &st) == 0)
      file.target_mode = st.st_mode & 0777;
  }
  return file;
}

// Replaces the file, or the file its link leads to, in that file's own folder. `mode` is for a
// new file; a linked file keeps its own unless `keep_mode` is false. A linked file that cannot
// be replaced fails with "{what}: {path}: cannot replace {target}, the file it links to: {why}".
Result<void> write_settings_file(const SettingsFile& file, std::string_view bytes, mode_t mode,
                                 bool keep_mode, std::string_view what) {
  if (!linked(file))
    return replace_file(file.path, bytes, mode);
  auto replaced = replace_outside_file(file.target, bytes,
                                       keep_mode && file.target_mode ? *file.target_mode : mode);
  if (!replaced)
    return tl::unexpected(replaced.error()
                              .context(shown_path(file.path) + ": cannot replace " +
                                       shown_path(file.target) + ", the file it links to")
                              .context(what));
  return {};
}

// The secrets object; an empty one when there is no file or it holds null. Fails with
// "{path}: {why}" for a file that does not read or holds anything else.
Result<JsonValue> parse_secrets(const SettingsFile& file) {
  if (!file.text)
    return JsonValue::object();
  auto value = parse_json(*file.text);
  if (!value)
    return tl::unexpected(value.error().context(shown_path(file.path)));
  if (value->is_null())
    return JsonValue::object();
  if (!value->is_object())
    return fail(shown_path(file.path) + ": not a JSON object", ErrorKind::InvalidInput);
  return std::move(*value);
}

Result<JsonValue> read_secrets(const std::filesystem::path& home) {
  return parse_secrets(TRY(read_settings_file(secrets_path(home))));
}

// The first of `names` set, valid and not empty in the environment.
std::optional<std::string> secret_from_environment(std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value && *value != '\0' && is_valid_utf8(value))
      return std::string(value);
  }
  return std::nullopt;
}

// The first of `names` that the secrets hold as a text (an empty one too).
std::optional<std::string> secret_from(const JsonValue& secrets,
                                       std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    auto found = secrets.find(std::string(name));
    if (found != secrets.end() && found->is_string())
      return found->get<std::string>();
  }
  return std::nullopt;
}

// Two-space indentation, no line break at the end; invalid UTF-8 never reaches here since every
// value came in as text through the reader or a caller's string.
std::string indented(const JsonValue& value) {
  return value.dump(2, ' ', false, JsonValue::error_handler_t::replace);
}

}  // namespace

Result<Config> read_config(const std::filesystem::path& data_home) {
  SettingsFile file = TRY(read_settings_file(config_path(data_home)));
  if (!file.text)
    return Config{};
  auto config = parse_config(*file.text);
  if (!config)
    return tl::unexpected(config.error().context(shown_path(file.path)));
  return std::move(*config);
}

Config load_config(const std::filesystem::path& data_home) {
  return read_config(data_home).value_or(Config{});
}

Result<Config> config_for_change(const std::filesystem::path& data_home) {
  return TRY_CONTEXT(read_config(data_home), "cannot change settings");
}

Result<void> check_settings_files(const std::filesystem::path& data_home) {
  TRY(read_config(data_home));
  TRY(read_secrets(data_home));
  return {};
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
  SettingsFile file =
      TRY_CONTEXT(read_settings_file(config_path(data_home)), "cannot change settings");
  Config config;
  if (file.text) {
    auto parsed = parse_config(*file.text);
    if (!parsed)
      return tl::unexpected(
          parsed.error().context(shown_path(file.path)).context("cannot change settings"));
    config = std::move(*parsed);
  }
  TRY(change(config));
  // A fresh file is written whole; an existing one keeps what this program does not know.
  std::string text = file.text ? TRY(edit_config_text(*file.text, config)) : config_to_json(config);
  return write_settings_file(file, text, 0666, true, "cannot change settings");
}

std::optional<std::string> find_secret(const std::filesystem::path& data_home,
                                       std::initializer_list<std::string_view> names) {
  if (auto value = secret_from_environment(names))
    return value;
  return secret_from(read_secrets(data_home).value_or(JsonValue::object()), names);
}

Result<std::optional<std::string>> read_secret(const std::filesystem::path& data_home,
                                               std::initializer_list<std::string_view> names) {
  if (auto value = secret_from_environment(names))
    return value;
  return secret_from(TRY(read_secrets(data_home)), names);
}

Result<void> store_secret(const std::filesystem::path& data_home, std::string_view name,
                          std::string_view value) {
  SettingsLock lock = TRY(SettingsLock::acquire(data_home));
  SettingsFile file =
      TRY_CONTEXT(read_settings_file(secrets_path(data_home)), "cannot store the key");
  auto parsed = parse_secrets(file);
  if (!parsed)
    return tl::unexpected(parsed.error().context("cannot store the key"));
  JsonValue secrets = std::move(*parsed);
  secrets[std::string(name)] = std::string(value);
  // Keys stay owner-only, wherever the file lives.
  return write_settings_file(file, indented(secrets), 0600, false, "cannot store the key");
}

}  // namespace brenvik::app
