#pragma once

// Writing a whole file so that a crash or a power cut leaves the old file or the new one, whole,
// never a mixture: the bytes go to a temporary file created fresh beside the target (never
// through a link), are synced, and the temporary file is renamed over the target; the folder is
// synced after the rename so that the rename itself lasts. A link at the target's name is
// replaced, never followed.
//
//   AtomicWrite how;
//   how.temporary = "config.json.tmp";
//   TRY(replace_file_atomically(home / "config.json", text, how));
//
// Errors carry the system's text ("No such file or directory", kind NotFound; others kind Io)
// and its error number as the code. On failure the target is as it was and the temporary file
// is gone (unless the system refuses to remove it).

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace brenvik {

struct AtomicWrite {
  // Permission bits of the new file, less the umask; not used with `like`.
  mode_t mode = 0666;
  // The temporary file's name in the target's folder. Empty: the target's name, ".tmp-" and
  // kRandomTemporaryDigits random hex digits (see remove_abandoned_temporaries). A fixed name
  // lets a file left by a writer that was killed be found again.
  std::string temporary;
  // For a fixed `temporary`: a file of that name left by a writer that is gone is removed first.
  // One that a live writer still writes (it holds the file locked until its rename) is left
  // alone and the write fails with kind InvalidState, code EBUSY; so does a write whose
  // temporary file another writer removed meanwhile. Without it, anything of that name makes
  // the write fail ("File exists").
  bool replace_leftover = false;
  // The file being replaced, when its owner (where the system allows) and mode are kept; the new
  // file is owner-only until it has them.
  const struct stat* like = nullptr;
  // Called once the temporary file is whole and synced, just before the rename.
  std::function<void()> before_rename;
  // For create_file_atomically: nothing else makes a file of this name meanwhile (every maker
  // holds one lock, or the name is drawn at random). Where the file system can neither link nor
  // rename without replacing, the file is then renamed into place once nothing is found there.
  bool sole_maker = false;
};

// Replaces `path` with `bytes` as described above. The folder is the one `path` names, links in
// it followed.
Result<void> replace_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                     const AtomicWrite& how = {});

// The same for `name` in the open folder `folder` (which may be opened with O_PATH). `name` is a
// plain name: empty, ".", ".." or one holding "/" is refused (EINVAL).
Result<void> replace_file_atomically_at(int folder, const std::string& name, std::string_view bytes,
                                        const AtomicWrite& how = {});

// A replacement written and synced but not yet in place, so that several files can be replaced
// together: each is prepared first, then each committed. One never committed removes its
// temporary file when it goes.
//
//   auto config = TRY(prepare_replacement(home / "config.json", text));
//   auto secrets = TRY(prepare_replacement(home / "secrets.json", keys));
//   TRY(secrets.commit());
//   TRY(config.commit());  // on failure, secrets.json could be put back
class PreparedReplacement {
 public:
  struct State;
  explicit PreparedReplacement(std::unique_ptr<State> state);
  PreparedReplacement(PreparedReplacement&&) noexcept;
  PreparedReplacement& operator=(PreparedReplacement&&) noexcept;
  ~PreparedReplacement();

  // Renames the temporary file over the target and syncs the folder. Errors as
  // replace_file_atomically's; the target then stays as it was. Once only (EINVAL after).
  Result<void> commit();

 private:
  std::unique_ptr<State> m_state;
};

// The first half of replace_file_atomically: the temporary file is written and synced.
Result<PreparedReplacement> prepare_replacement(const std::filesystem::path& path,
                                                std::string_view bytes,
                                                const AtomicWrite& how = {});

// How many hex digits follow ".tmp-" in a temporary file's random name.
inline constexpr size_t kRandomTemporaryDigits = 16;

// Removes what writers that were killed left beside `target` under random temporary names: a
// regular file named exactly the target's name, ".tmp-" and kRandomTemporaryDigits lowercase
// hex digits, which no live writer holds. Nothing else in the folder is touched. Fails with the
// system's text when the folder cannot be read; a file that cannot be removed is left.
Result<void> remove_abandoned_temporaries(const std::filesystem::path& target);

// Like replace_file_atomically, but never replaces: the file appears whole or not at all, and
// when anything is at `path` already (a link included) it fails with kind InvalidInput ("File
// exists"), leaving it as it was. The temporary file is linked into place; where the file system
// makes no links (FAT, many FUSE file systems) it is renamed without replacing, or, where that
// is refused too, as `sole_maker` allows; else the link's error is the result.
Result<void> create_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                    const AtomicWrite& how = {});

}  // namespace brenvik
