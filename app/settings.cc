#include "app/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "app/private_files.h"
#include "base/atomic_file.h"
#include "base/json_reader.h"
#include "base/real_path.h"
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

// Where a failed write names the file: "cannot write {path}: {why}", or for a linked file
// "{what}: {path}: cannot replace {target}, the file it links to: {why}".
Error write_error(const SettingsFile& file, const Error& error, std::string_view what) {
  if (!linked(file))
    return error.context("cannot write " + shown_path(file.path));
  return error
      .context(shown_path(file.path) + ": cannot replace " + shown_path(file.target) +
               ", the file it links to")
      .context(what);
}

// The new text written and synced beside what a change of the file replaces (the file, or the
// file its link leads to, in that file's own folder), not yet in place. `mode` is for a new
// file; a linked file keeps its own unless `keep_mode` is false.
Result<PreparedReplacement> stage_settings_file(const SettingsFile& file, std::string_view bytes,
                                                mode_t mode, bool keep_mode,
                                                std::string_view what) {
  auto prepared =
      linked(file) ? prepare_outside_file(file.target, bytes,
                                          keep_mode && file.target_mode ? *file.target_mode : mode)
                   : prepare_file(file.path, bytes, mode);
  if (!prepared)
    return tl::unexpected(write_error(file, prepared.error(), what));
  return prepared;
}

Result<void> commit_settings_file(const SettingsFile& file, PreparedReplacement& staged,
                                  std::string_view what) {
  auto done = commit_file(staged);
  if (!done)
    return tl::unexpected(write_error(file, done.error(), what));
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

// What a change writes into one settings file, staged before anything is put in place.
struct FileChange {
  SettingsFile file;
  std::string text;
  std::optional<PreparedReplacement> staged;
};

// The new config.json, or nothing when `change` leaves the settings as they are (and `always`
// is false). Fails as update_config.
Result<std::optional<FileChange>> config_change(const std::filesystem::path& data_home,
                                                const std::function<Result<void>(Config&)>& change,
                                                bool always) {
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
  const Config before = config;
  TRY(change(config));
  if (!always && config == before)
    return std::nullopt;
  // A fresh file is written whole; an existing one keeps what this program does not know.
  std::string text = file.text ? TRY(edit_config_text(*file.text, config)) : config_to_json(config);
  return FileChange{std::move(file), std::move(text), std::nullopt};
}

// The new secrets.json, or nothing when it holds every secret as given already. Its own text is
// edited, so that whatever else it holds stays as written.
Result<std::optional<FileChange>> secrets_change(const std::filesystem::path& data_home,
                                                 const SecretChanges& secrets) {
  SettingsFile file =
      TRY_CONTEXT(read_settings_file(secrets_path(data_home)), "cannot store the key");
  auto parsed = parse_secrets(file);
  if (!parsed)
    return tl::unexpected(parsed.error().context("cannot store the key"));
  // No file, or one holding null: a new object.
  std::string text = file.text && !parse_json(*file.text)->is_null() ? *file.text : "{}";
  bool changed = false;
  for (const auto& [name, value] : secrets) {
    if (secret_from(*parsed, {name}) == value)
      continue;
    text = TRY_CONTEXT(set_text_member(text, name, value), "cannot store the key");
    changed = true;
  }
  if (!changed)
    return std::nullopt;
  return FileChange{std::move(file), std::move(text), std::nullopt};
}

// Puts secrets.json back as it was before a change that could not be finished.
void restore_secrets(const SettingsFile& file) {
  if (!file.text) {
    (void)::unlink(file.path.c_str());
    return;
  }
  if (auto staged = stage_settings_file(file, *file.text, 0600, false, ""))
    (void)commit_file(*staged);
}

// Both settings files changed under one lock, both or neither: each new text is written and
// synced beside its file first, then secrets.json is put in place, then config.json; when
// config.json cannot be, secrets.json is put back.
Result<void> change_files(const std::filesystem::path& data_home, const SecretChanges& secrets,
                          const std::function<Result<void>(Config&)>& change, bool always) {
  SettingsLock lock = TRY(SettingsLock::acquire(data_home));
  std::optional<FileChange> config;
  if (change)
    config = TRY(config_change(data_home, change, always));
  std::optional<FileChange> keys;
  if (!secrets.empty())
    keys = TRY(secrets_change(data_home, secrets));
  // Keys stay owner-only, wherever the file lives.
  if (keys)
    keys->staged =
        TRY(stage_settings_file(keys->file, keys->text, 0600, false, "cannot store the key"));
  if (config)
    config->staged =
        TRY(stage_settings_file(config->file, config->text, 0666, true, "cannot change settings"));
  if (keys)
    TRY(commit_settings_file(keys->file, *keys->staged, "cannot store the key"));
  if (config) {
    auto done = commit_settings_file(config->file, *config->staged, "cannot change settings");
    if (!done) {
      if (keys)
        restore_secrets(keys->file);
      return done;
    }
  }
  return {};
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
  return change_files(
      data_home, {},
      [&config](Config& current) -> Result<void> {
        current = config;
        return {};
      },
      true);
}

Result<void> update_config(const std::filesystem::path& data_home,
                           const std::function<Result<void>(Config&)>& change) {
  return change_files(data_home, {}, change, false);
}

Result<void> change_settings(const std::filesystem::path& data_home, const SecretChanges& secrets,
                             const std::function<Result<void>(Config&)>& change) {
  return change_files(data_home, secrets, change, false);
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
  return change_files(data_home, {{std::string(name), std::string(value)}}, nullptr, false);
}

void remove_settings_leftovers(const std::filesystem::path& data_home) {
  for (const std::filesystem::path& path : {config_path(data_home), secrets_path(data_home)}) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
      continue;
    if (std::optional<std::string> target = real_path(path.native()))
      (void)remove_abandoned_temporaries(*target);
  }
}

}  // namespace brenvik::app
