#include "core/tools/undo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "base/atomic_file.h"
#include "base/json_reader.h"
#include "core/tools/file_tools.h"
#include "core/tools/paths.h"
#include "store/ledger_reads.h"
#include "store/tool_calls.h"

namespace brenvik::tools {

namespace fs = std::filesystem;

namespace {

// The file as it stands, read only when its size is that of the expected content.
struct CurrentFile {
  std::optional<struct stat> info;  // none when it cannot be read
  bool same = false;                // holds exactly the expected bytes
};

CurrentFile read_current(int folder, const std::string& name, std::string_view expected) {
  CurrentFile current;
  UniqueFd fd(
      ::openat(folder, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  struct stat info;
  if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
    return current;
  if (static_cast<uint64_t>(info.st_size) != expected.size()) {
    current.info = info;
    return current;
  }
  bool over = false;
  auto data = read_fd_bounded(fd.get(), expected.size(), over);
  if (!data)
    return current;
  current.info = info;
  current.same = !over && *data == expected;
  return current;
}

std::function<void(const fs::path&)>& undo_pause() {
  static std::function<void(const fs::path&)> pause;
  return pause;
}

// Writes the previous content back under the temporary name of the call, noted in the store
// while it is written: what an undo killed meanwhile leaves is found again by the next start
// that sweeps the data home, or replaced by this undo tried again.
Result<void> restore(Store& store, const ToolCall& call, int folder, const std::string& name,
                     std::string_view content, const std::optional<struct stat>& info) {
  const std::string note = std::string(kUndoWritingKey) + call.id;
  TRY(set_meta(store, note, *call.undo_path));
  AtomicWrite how;
  how.temporary = write_temporary_name(call.id);
  how.replace_leftover = true;
  how.like = info ? &*info : nullptr;
  if (undo_pause())
    how.before_rename = [&] {
      undo_pause()(fs::path(*call.undo_path).parent_path() / how.temporary);
    };
  auto written = replace_file_atomically_at(folder, name, content, how);
  // Another undo of the call writes now, and keeps the note for itself.
  if (!written && written.error().is(ErrorKind::InvalidState))
    return fail(
        "call " + call.id + " is being undone by another request; try again once it has finished",
        ErrorKind::InvalidState);
  (void)delete_meta(store, note);
  return with_os_text(std::move(written));
}

}  // namespace

void set_undo_pause(std::function<void(const fs::path& temporary)> pause) {
  undo_pause() = std::move(pause);
}

Result<std::string> undo_tool_call(Store& store, const fs::path& data_home,
                                   std::string_view call_id, bool force) {
  const ToolCall call = TRY(get_tool_call(store, call_id));
  // A write still being carried out is not undone under it; one cut off before its result was
  // recorded is, since its start kept what undo needs.
  const bool over = call.state == kCallFinished || call.state == kCallInterrupted;
  if (!call.undo_path || !call.undo_blob || !over)
    return fail("call " + call.id + " (" + call.tool +
                ") cannot be undone: only finished write_file calls can");
  if (call.undone)
    return fail("call " + call.id + " was already undone");
  auto arguments_text = TRY(get_blob(store, call.args_hash));
  if (!arguments_text)
    return fail("the arguments of this call were redacted");
  const JsonValue arguments = TRY(parse_json(*arguments_text));
  std::string written;
  if (arguments.is_object()) {
    auto content = arguments.find("content");
    if (content != arguments.end() && content->is_string())
      written = content->get<std::string>();
  }

  const fs::path path(*call.undo_path);
  const std::string name = path.filename().native();
  if (is_in_data_home(data_home, path))
    return fail(std::string(kOwnDataRefusal));
  const std::string changed = *call.undo_path +
                              " changed after Brenvik wrote it; undo would discard those changes. "
                              "Use --force to restore anyway.";
  auto folder = open_folder_nofollow(path.parent_path(), false);
  CurrentFile current;
  if (folder && !name.empty())
    current = read_current(folder->get(), name, written);
  if (!force && !current.same)
    return fail(changed);

  std::string done;
  if (*call.undo_blob == "absent") {
    // Only the created file itself is removed: whatever took its place is not ours to delete.
    struct stat there;
    if (!current.info && folder && !name.empty() &&
        ::fstatat(folder->get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0)
      return fail(*call.undo_path + (S_ISLNK(there.st_mode)
                                         ? " is now a link; nothing was done"
                                         : " is no longer a regular file; nothing was done"));
    if (current.info && ::unlinkat(folder->get(), name.c_str(), 0) != 0)
      return os_error(errno);
    done = "file removed (it did not exist before)";
  } else {
    auto previous = TRY(get_blob(store, *call.undo_blob));
    if (!previous)
      return fail("the previous content was redacted and cannot be restored");
    if (!folder)
      return os_error(folder.error());
    if (name.empty())
      return os_error(EISDIR);
    TRY(restore(store, call, folder->get(), name, *previous, current.info));
    done = "previous content restored (" + *call.undo_blob + ")";
  }
  TRY(mark_undone(store, call.id, done));
  return *call.undo_path + ": " + done;
}

}  // namespace brenvik::tools
