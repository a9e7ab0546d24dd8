#pragma once

// Whole-file reads and replacements of the small files in the data home.
//
// A replacement never leaves a half-written file behind (base/atomic_file.h): a crash leaves
// either the old file or the new one, whole. Writers of the settings files hold the data home's
// settings lock (daemon/home_lock.h) around their read-change-write, so that neither another
// thread nor another process loses their update.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/atomic_file.h"
#include "base/result.h"
#include "daemon/home_lock.h"

namespace brenvik::app {

// Files of the data home are small; one larger than this is refused rather than read.
inline constexpr size_t kMaxSettingsFileBytes = 16u << 20;

// The file's bytes. A missing file is an error of kind NotFound; every error carries the system's
// own text. A FIFO, device or folder at the path is refused at once, never waited on.
Result<std::string> read_small_file(const std::filesystem::path& path);

// Replaces `path` with `bytes` atomically; the new file gets `mode` (less the umask) from its
// creation. Must be called with the SettingsLock of the folder held, since the temporary file's
// name is fixed (the file's name and ".tmp"; one left by a killed writer is removed first).
// Fails with the system's text; the old file then stays.
Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// The same for a file outside the data home (the target of a linked settings file, in the
// user's own folder): the temporary file gets a name of its own, so that no file of the user's
// that happens to bear the fixed name is ever taken for a leftover and removed. What killed
// writers left beside it under such names goes first (remove_abandoned_temporaries).
Result<void> replace_outside_file(const std::filesystem::path& path, std::string_view bytes,
                                  mode_t mode);

// The first halves of replace_file and replace_outside_file, for a change of several files that
// puts each in place only once all are written. Errors as theirs.
Result<PreparedReplacement> prepare_file(const std::filesystem::path& path, std::string_view bytes,
                                         mode_t mode);
Result<PreparedReplacement> prepare_outside_file(const std::filesystem::path& path,
                                                 std::string_view bytes, mode_t mode);
// Puts a prepared file in place; fails with the system's text, the old file then staying.
Result<void> commit_file(PreparedReplacement& prepared);

// Like replace_file, but never replaces an existing file: fails with kind InvalidInput ("File
// exists") when `path` already exists, leaving it as it was. Also where the file system makes no
// links (create_file_atomically).
Result<void> create_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

using daemon::SettingsLock;

}  // namespace brenvik::app
