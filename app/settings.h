#pragma once

// The settings files of the data home: config.json (the chosen model, default mode, MCP servers,
// voice) and secrets.json (API keys). Both are read afresh on every use; nothing is cached.
// Every write replaces the whole file atomically under the data home's settings lock, so a crash
// leaves the old or the new file and two writers never lose each other's change.

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/config.h"

namespace brenvik::app {

// config.json's settings; the default Config when the file is missing, unreadable or not a
// Config. Never fails.
Config load_config(const std::filesystem::path& data_home);

// Writes the whole Config over config.json. Fails with the system's text; the old file stays.
Result<void> save_config(const std::filesystem::path& data_home, const Config& config);

// Reads config.json, lets `change` edit it and writes it back, all under one lock, so that
// concurrent changes are each kept. `change` fails to leave the file untouched; its error is the
// result.
Result<void> update_config(const std::filesystem::path& data_home,
                           const std::function<Result<void>(Config&)>& change);

// The first of `names` set, valid and not empty in the environment; else the first of them that
// secrets.json holds as a text (an empty one too); else nothing.
std::optional<std::string> find_secret(const std::filesystem::path& data_home,
                                       std::initializer_list<std::string_view> names);

// Sets the secret `name` in secrets.json, keeping the others. A missing or invalid file (or one
// that is not an object) is replaced by one holding only this secret; the file is owner-only.
Result<void> store_secret(const std::filesystem::path& data_home, std::string_view name,
                          std::string_view value);

}  // namespace brenvik::app
