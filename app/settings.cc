#include "app/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "app/private_files.h"
#include "base/atomic_file.h"
#include "base/hex.h"
#include "base/json_reader.h"
#include "base/random.h"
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

void settle_if_noted(const std::filesystem::path& home);

// config.json's settings as the file holds them now; the default Config when there is none.
Result<Config> config_in_file(const std::filesystem::path& home) {
  SettingsFile file = TRY(read_settings_file(config_path(home)));
  if (!file.text)
    return Config{};
  auto config = parse_config(*file.text);
  if (!config)
    return tl::unexpected(config.error().context(shown_path(file.path)));
  return std::move(*config);
}

Result<JsonValue> read_secrets(const std::filesystem::path& home) {
  settle_if_noted(home);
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

// A change of both files is noted in the data home before anything of it is done, with where
// each file's old content is to wait: linked under another name (so that undoing it needs no new
// space), or copied where the file system makes no links. Until the note is gone the change may
// be half made: whoever takes the settings lock next and finds it puts both files back.
constexpr std::string_view kChangeNote = "settings.change";
// The note of a change made whole, renamed from kChangeNote in one step: only the old content it
// names is left to remove, then the note itself. So every kept file is named by a note for as
// long as it exists, and never left behind by a kill.
constexpr std::string_view kDoneNote = "settings.change.done";
// What a writer killed before its rename left in the data home, under the settings lock.
constexpr std::string_view kLeftovers[] = {"config.json.tmp", "secrets.json.tmp",
                                           "config.json.undo", "secrets.json.undo",
                                           "settings.change.tmp"};

// How one file of a noted change is put back.
struct Undo {
  std::filesystem::path target;                 // the file changed
  std::optional<std::filesystem::path> backup;  // its old content; nothing: there was no file
};

std::string errno_text() {
  return std::strerror(errno);
}

// Syncs the folder holding `path`, so that a rename or removal in it lasts.
void sync_folder_of(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    (void)::fsync(fd);
    ::close(fd);
  }
}

// A path as the note holds it: a file of the data home by its name alone, so that a data home
// moved meanwhile is still put right; hex, as paths need not be text.
std::string noted(const std::filesystem::path& home, const std::filesystem::path& path) {
  const std::string bytes = path.parent_path() == home ? path.filename().native() : path.native();
  return to_hex({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

std::optional<std::filesystem::path> from_note(const std::filesystem::path& home,
                                               std::string_view hex) {
  auto bytes = from_hex(hex);
  if (!bytes || bytes->empty())
    return std::nullopt;
  std::filesystem::path path(std::string(bytes->begin(), bytes->end()));
  return path.is_relative() ? home / path : path;
}

// One line a file: the target, then its backup or "-".
std::string note_text(const std::filesystem::path& home, const std::vector<Undo>& undo) {
  std::string text;
  for (const Undo& file : undo)
    text += noted(home, file.target) + " " + (file.backup ? noted(home, *file.backup) : "-") + "\n";
  return text;
}

Result<std::vector<Undo>> parse_note(const std::filesystem::path& home,
                                     const std::filesystem::path& note, std::string_view text) {
  std::vector<Undo> undo;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    size_t space = line.find(' ');
    auto target = from_note(home, line.substr(0, space));
    std::string_view backup =
        space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    auto backup_path = from_note(home, backup);
    if (!target || (backup != "-" && !backup_path))
      return fail(shown_path(note) + ": not a note of a settings change", ErrorKind::InvalidInput);
    undo.push_back({*target, backup == "-" ? std::nullopt : backup_path});
  }
  return undo;
}

bool same_bytes(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto first = read_small_file(a);
  auto second = read_small_file(b);
  return first && second && *first == *second;
}

// Puts back each file of a change, the last first, then drops the note. Each step can be done
// again, so a start after a kill in the middle of it finishes it.
Result<void> undo_change(const std::filesystem::path& home, const std::vector<Undo>& undo) {
  for (auto file = undo.rbegin(); file != undo.rend(); ++file) {
    if (file->backup) {
      struct stat old {};
      struct stat now {};
      const bool kept = ::lstat(file->backup->c_str(), &old) == 0;
      // Not replaced yet: both names are one file (or the file is as its copy), and only the
      // backup goes. A backup that is gone was put back already.
      const bool same = kept && ::lstat(file->target.c_str(), &now) == 0 &&
                        ((old.st_dev == now.st_dev && old.st_ino == now.st_ino) ||
                         same_bytes(*file->backup, file->target));
      if (same) {
        if (::unlink(file->backup->c_str()) != 0 && errno != ENOENT)
          return fail("cannot remove " + shown_path(*file->backup) + ": " + errno_text(),
                      ErrorKind::Io);
      } else if (kept && ::rename(file->backup->c_str(), file->target.c_str()) != 0 &&
                 errno != ENOENT) {
        return fail("cannot put back " + shown_path(file->target) + ": " + errno_text(),
                    ErrorKind::Io);
      }
    } else if (::unlink(file->target.c_str()) != 0 && errno != ENOENT) {
      return fail("cannot put back " + shown_path(file->target) + ": " + errno_text(),
                  ErrorKind::Io);
    }
    sync_folder_of(file->target);
  }
  const std::filesystem::path note = home / kChangeNote;
  if (::unlink(note.c_str()) != 0 && errno != ENOENT)
    return fail("cannot remove " + shown_path(note) + ": " + errno_text(), ErrorKind::Io);
  sync_folder_of(note);
  return {};
}

// Removes what a change made whole kept of the old files, then its note.
Result<void> drop_kept(const std::filesystem::path& home, const std::vector<Undo>& undo) {
  for (const Undo& file : undo) {
    if (file.backup && ::unlink(file.backup->c_str()) != 0 && errno != ENOENT)
      return fail("cannot remove " + shown_path(*file.backup) + ": " + errno_text(), ErrorKind::Io);
    if (file.backup)
      sync_folder_of(*file.backup);
  }
  const std::filesystem::path note = home / kDoneNote;
  if (::unlink(note.c_str()) != 0 && errno != ENOENT)
    return fail("cannot remove " + shown_path(note) + ": " + errno_text(), ErrorKind::Io);
  return {};
}

// The note at `name` in the data home, parsed; nothing when there is none.
Result<std::optional<std::vector<Undo>>> read_note(const std::filesystem::path& home,
                                                   std::string_view name) {
  const std::filesystem::path note = home / name;
  auto text = read_small_file(note);
  if (!text) {
    if (text.error().is(ErrorKind::NotFound))
      return std::nullopt;
    return tl::unexpected(text.error().context(shown_path(note)));
  }
  return TRY(parse_note(home, note, *text));
}

// With the settings lock held: a change that a writer was killed in the middle of, or that it
// could not undo, is undone; what a change made whole kept of the old files goes; what writers
// killed before it left goes.
Result<void> settle_under_lock(const std::filesystem::path& home) {
  if (auto undo = TRY(read_note(home, kChangeNote)))
    TRY(undo_change(home, *undo));
  if (auto kept = TRY(read_note(home, kDoneNote)))
    TRY(drop_kept(home, *kept));
  for (std::string_view name : kLeftovers)
    (void)::unlink((home / name).c_str());
  return {};
}

// For a reader: a change left half made is settled before the file is read.
void settle_if_noted(const std::filesystem::path& home) {
  struct stat st {};
  if (::lstat((home / kChangeNote).c_str(), &st) != 0)
    return;
  if (auto lock = SettingsLock::acquire(home))
    (void)settle_under_lock(home);
}

// Where the old content of a file about to be replaced is to wait, or nothing when there is no
// file. Beside the file a link leads to, the name is drawn at random (data homes that link to
// one file each keep their own) and is none that a sweep of that folder takes for a leftover:
// only the note names it.
Result<std::optional<std::filesystem::path>> backup_for(const std::filesystem::path& home,
                                                        const SettingsFile& file) {
  if (!file.text)
    return std::nullopt;
  if (!linked(file))
    return home / (file.path.filename().native() + ".undo");
  uint8_t random[8];
  TRY(fill_random(random));
  std::filesystem::path backup = file.target;
  backup += ".undo-" + to_hex(random);
  return backup;
}

// Keeps the old content at `backup` by a second link to the file, or, where the file system
// makes no links, by a copy written whole under a temporary name that a sweep knows as a
// leftover, and put in place without a link.
Result<void> keep_old(const SettingsFile& file, const std::filesystem::path& backup) {
  if (::link(file.target.c_str(), backup.c_str()) == 0)
    return {};
  uint8_t random[kRandomTemporaryDigits / 2];
  TRY(fill_random(random));
  AtomicWrite how;
  how.mode = 0600;
  how.temporary = file.target.filename().native() + ".tmp-" + to_hex(random);
  how.sole_maker = true;  // a name of its own, under the settings lock
  return create_file_atomically(backup, *file.text, how);
}

// Puts both prepared files in place, both or neither: the change is noted and the old files kept
// first, so that a kill at any moment is undone at the next start or read, and a failure here at
// once.
Result<void> commit_both(const std::filesystem::path& home, FileChange& keys, FileChange& config) {
  FileChange* const changes[] = {&keys, &config};
  auto what = [&keys](const FileChange* change) {
    return change == &keys ? "cannot store the key" : "cannot change settings";
  };
  std::vector<Undo> undo;
  for (FileChange* change : changes) {
    auto backup = backup_for(home, change->file);
    if (!backup)
      return tl::unexpected(write_error(change->file, backup.error(), what(change)));
    undo.push_back({change->file.target, *backup});
  }
  const std::filesystem::path note = home / kChangeNote;
  if (auto noted = create_file(note, note_text(home, undo), 0600); !noted)
    return tl::unexpected(noted.error().context("cannot write " + shown_path(note)));
  for (size_t i = 0; i < undo.size(); ++i) {
    if (!undo[i].backup)
      continue;
    if (auto kept = keep_old(changes[i]->file, *undo[i].backup); !kept) {
      // Nothing is replaced yet: what was kept goes with the note (else the next start does it).
      (void)undo_change(home, undo);
      return tl::unexpected(write_error(changes[i]->file, kept.error(), what(changes[i])));
    }
  }
  auto done = commit_settings_file(keys.file, *keys.staged, what(&keys));
  if (done)
    done = commit_settings_file(config.file, *config.staged, what(&config));
  const std::filesystem::path done_note = home / kDoneNote;
  if (done && ::rename(note.c_str(), done_note.c_str()) != 0)
    done = fail("cannot remove " + shown_path(note) + ": " + errno_text(), ErrorKind::Io);
  if (!done) {
    if (auto undone = undo_change(home, undo); !undone)
      return fail(
          done.error().message() + "; " + undone.error().message() + ", which the next start does",
          done.error().kind());
    return done;
  }
  sync_folder_of(note);
  // Made whole: what this leaves of the old files, the next writer or start removes.
  (void)drop_kept(home, undo);
  return {};
}

// Both settings files changed under one lock, both or neither: each new text is written and
// synced beside its file first, then both are put in place as commit_both does.
Result<void> change_files(const std::filesystem::path& data_home, const SecretChanges& secrets,
                          const std::function<Result<void>(Config&)>& change, bool always) {
  SettingsLock lock = TRY(SettingsLock::acquire(data_home));
  TRY_CONTEXT(settle_under_lock(data_home), "cannot change settings");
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
  if (keys && config)
    return commit_both(data_home, *keys, *config);
  if (keys)
    TRY(commit_settings_file(keys->file, *keys->staged, "cannot store the key"));
  if (config)
    TRY(commit_settings_file(config->file, *config->staged, "cannot change settings"));
  return {};
}

}  // namespace

Result<Config> read_config(const std::filesystem::path& data_home) {
  settle_if_noted(data_home);
  return config_in_file(data_home);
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

Result<std::pair<Config, std::optional<std::string>>> read_config_and_secret(
    const std::filesystem::path& data_home, std::initializer_list<std::string_view> names) {
  if (auto value = secret_from_environment(names))
    return std::pair(TRY(read_config(data_home)), std::move(value));
  SettingsLock lock = TRY(SettingsLock::acquire(data_home));
  (void)settle_under_lock(data_home);
  Config config = TRY(config_in_file(data_home));
  JsonValue secrets = TRY(parse_secrets(TRY(read_settings_file(secrets_path(data_home)))));
  return std::pair(std::move(config), secret_from(secrets, names));
}

std::pair<Config, std::optional<std::string>> load_config_and_secret(
    const std::filesystem::path& data_home, std::initializer_list<std::string_view> names) {
  if (auto value = secret_from_environment(names))
    return {load_config(data_home), std::move(value)};
  // Without the lock (a data home that cannot be opened for it) the files are read all the same.
  auto lock = SettingsLock::acquire(data_home);
  if (lock)
    (void)settle_under_lock(data_home);
  Config config = config_in_file(data_home).value_or(Config{});
  std::optional<std::string> key;
  if (auto file = read_settings_file(secrets_path(data_home)))
    if (auto secrets = parse_secrets(*file))
      key = secret_from(*secrets, names);
  return {std::move(config), std::move(key)};
}

Result<void> store_secret(const std::filesystem::path& data_home, std::string_view name,
                          std::string_view value) {
  return change_files(data_home, {{std::string(name), std::string(value)}}, nullptr, false);
}

void remove_settings_leftovers(const std::filesystem::path& data_home) {
  // Under the lock: a writer's temporary file is not yet locked in the moment after it is made.
  auto lock = SettingsLock::acquire(data_home);
  if (!lock)
    return;
  (void)settle_under_lock(data_home);
  for (const std::filesystem::path& path : {config_path(data_home), secrets_path(data_home)}) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      if (std::optional<std::string> target = real_path(path.native()))
        (void)remove_abandoned_temporaries(*target);
    } else {
      // Copies of the old files are written under such names too.
      (void)remove_abandoned_temporaries(path);
    }
  }
}

}  // namespace brenvik::app
