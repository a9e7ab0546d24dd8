#pragma once

// The settings files of the data home: config.json (the chosen model, default mode, MCP servers,
// voice) and secrets.json (API keys). Both are read afresh on every use; nothing is cached.
// Every write replaces the whole file atomically under the data home's settings lock, so a crash
// leaves the old or the new file and two writers never lose each other's change; a change of both
// files lands whole or not at all (change_settings). A settings file
// that is a link (to a dotfiles folder, say) stays one: the write replaces the file it leads to,
// in that file's folder. A change of config.json keeps the members this program does not know,
// and the places of all members, as edit_config_text does.
//
// A settings file that exists but does not read (not JSON of its shape, not a regular file, a
// link to nothing, too large, unreadable) is never written over: a person's hand-edited file
// would otherwise lose every other setting. Readers that only need a value go on with the
// defaults; writers fail, naming the file and why it does not read.

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "core/config.h"

namespace brenvik::app {

// config.json's settings; the default Config when the file is missing. Fails with
// "{path}: {why}" when the file exists but does not read.
Result<Config> read_config(const std::filesystem::path& data_home);

// config.json's settings; the default Config when the file is missing, unreadable or not a
// Config. Never fails.
Config load_config(const std::filesystem::path& data_home);

// read_config as a writer needs it: fails with "cannot change settings: {path}: {why}". Lets a
// method refuse before it does anything else (stores a key, starts a server).
Result<Config> config_for_change(const std::filesystem::path& data_home);

// Fails with "{path}: {why}" for the first of config.json and secrets.json that exists but does
// not read, as a writer of it would find it.
Result<void> check_settings_files(const std::filesystem::path& data_home);

// Writes the whole Config over config.json. Fails as change_settings; the old file then stays.
Result<void> save_config(const std::filesystem::path& data_home, const Config& config);

// Reads config.json, lets `change` edit it and writes it back, all under one lock, so that
// concurrent changes are each kept; a change that leaves the settings as they were writes
// nothing. Fails as change_settings.
Result<void> update_config(const std::filesystem::path& data_home,
                           const std::function<Result<void>(Config&)>& change);

// Secrets to set in secrets.json: each a name and its text.
using SecretChanges = std::vector<std::pair<std::string, std::string>>;

// Sets `secrets` in secrets.json and lets `change` (when given) edit config.json, under one lock,
// and changes both files or neither, across a failure and across a kill: each new text is written
// beside its file before either is put in place, and when both change, the change is noted in
// the data home and the old files kept (linked, or copied where the file system makes no links,
// under names that only the note gives) first; a change found noted by the next writer, reader or
// start (a writer was killed in the middle of it) is undone. A file whose content would not
// change is not written. Fails, leaving both files as they were:
// - as config_for_change when config.json does not read, or as store_secret when secrets.json
//   does not read or is not an object;
// - with `change`'s own error;
// - with "cannot write {path}: {why}" when a file cannot be replaced, or for a linked one
//   "cannot change settings: {path}: cannot replace {target}, the file it links to: {why}"
//   ("cannot store the key: ..." for secrets.json); when the file changed first cannot be put
//   back either, that follows: "; cannot put back {path}: {why}, which the next start does".
Result<void> change_settings(const std::filesystem::path& data_home, const SecretChanges& secrets,
                             const std::function<Result<void>(Config&)>& change);

// The first of `names` set, valid and not empty in the environment; else the first of them that
// secrets.json holds as a text (an empty one too); else nothing.
std::optional<std::string> find_secret(const std::filesystem::path& data_home,
                                       std::initializer_list<std::string_view> names);

// find_secret for a caller that must not go on without a key the file may hold: fails with
// "{path}: {why}" when none of `names` is in the environment and secrets.json does not read.
Result<std::optional<std::string>> read_secret(const std::filesystem::path& data_home,
                                               std::initializer_list<std::string_view> names);

// read_config and read_secret as one reading: with the settings lock held when the file is read,
// so that a change of both files at that moment is seen whole or not at all (a key never goes
// with the settings it did not come with). Fails as either does.
Result<std::pair<Config, std::optional<std::string>>> read_config_and_secret(
    const std::filesystem::path& data_home, std::initializer_list<std::string_view> names);

// load_config and find_secret as one reading, as read_config_and_secret reads them: settings
// that do not read are the defaults, and a secrets.json that does not read holds no key. Never
// fails.
std::pair<Config, std::optional<std::string>> load_config_and_secret(
    const std::filesystem::path& data_home, std::initializer_list<std::string_view> names);

// Sets the secret `name` in secrets.json, keeping everything else the file holds as written; a
// missing file (or one holding null) is created holding only this secret, owner-only. Fails with
// "cannot store the key: {path}: {why}" when the file exists but does not read or is not a JSON
// object, leaving it as it was; else as change_settings.
Result<void> store_secret(const std::filesystem::path& data_home, std::string_view name,
                          std::string_view value);

// At start, under the settings lock: undoes a change of both files that a writer was killed in
// the middle of, and removes what writers killed mid-write left, in the data home (config.json.tmp
// and secrets.json.tmp hold keys) and beside the files that linked settings files lead to
// (remove_abandoned_temporaries). What a change keeps of the old files beside a linked file is
// never taken for a leftover there, by this data home or another linking to the same file.
// Failures are ignored: nothing depends on it.
void remove_settings_leftovers(const std::filesystem::path& data_home);

}  // namespace brenvik::app
