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

tl::unexpected<Error> being_undone(const ToolCall& call) {
  return fail(
      "call " + call.id + " is being undone by another request; try again once it has finished",
      ErrorKind::InvalidState);
}

// Writes the previous content back under the temporary name of the call: what an undo killed
// meanwhile leaves is found again by the next start that sweeps the data home, or replaced by
// this undo tried again.
Result<void> restore(const ToolCall& call, int folder, const std::string& name,
                     std::string_view content, const std::optional<struct stat>& info) {
  AtomicWrite how;
  how.temporary = write_temporary_name(call.id);
  how.replace_leftover = true;
  how.like = info ? &*info : nullptr;
  if (undo_pause())
    how.before_rename = [&] {
      undo_pause()(fs::path(*call.undo_path).parent_path() / how.temporary);
    };
  auto written = replace_file_atomically_at(folder, name, content, how);
  // Another undo of the call writes now.
  if (!written && written.error().is(ErrorKind::InvalidState))
    return being_undone(call);
  return with_os_text(std::move(written));
}

std::function<void(const fs::path&)>& record_pause() {
  static std::function<void(const fs::path&)> pause;
  return pause;
}

std::string undone_text(const ToolCall& call) {
  return *call.undo_blob == "absent" ? "file removed (it did not exist before)"
                                     : "previous content restored (" + *call.undo_blob + ")";
}

// Whether nothing is at the path of a created file: it is gone, or was never made.
bool nothing_there(const fs::path& path) {
  auto folder = open_folder_nofollow(path.parent_path(), false);
  if (!folder)
    return folder.error() == ENOENT;
  struct stat there;
  return ::fstatat(folder->get(), path.filename().c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 &&
         errno == ENOENT;
}

// Whether the file is as it was before the call: holding exactly the previous content, or, for a
// created file, gone.
Result<bool> as_before(Store& store, const ToolCall& call) {
  const fs::path path(*call.undo_path);
  if (*call.undo_blob == "absent")
    return nothing_there(path);
  auto previous = TRY(get_blob(store, *call.undo_blob));
  auto folder = open_folder_nofollow(path.parent_path(), false);
  if (!previous || !folder || path.filename().empty())
    return false;
  return read_current(folder->get(), path.filename().native(), *previous).same;
}

}  // namespace

void set_undo_pause(std::function<void(const fs::path& temporary)> pause) {
  undo_pause() = std::move(pause);
}

void set_undo_record_pause(std::function<void(const fs::path& target)> pause) {
  record_pause() = std::move(pause);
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
  // An undo of the call under way, or one cut off once it changed the file (recorded at the next
  // start that holds the data home alone), owns the file now.
  const std::string note = std::string(kUndoWritingKey) + call.id;
  if (!current.same && TRY(get_meta(store, note)))
    return being_undone(call);
  if (!current.same && call.state == kCallInterrupted) {
    // Cut off before its result was recorded, the write may never have reached the file: what
    // is there now may be the person's own, and is never removed or replaced, forced or not.
    if (TRY(as_before(store, call)))
      return fail("the write never reached " + *call.undo_path + "; nothing to undo");
    return fail(*call.undo_path +
                " no longer holds what Brenvik wrote, and its write was cut off before it was "
                "recorded; nothing was done");
  }
  if (!force && !current.same)
    return fail(changed);

  const bool created = *call.undo_blob == "absent";
  std::optional<std::string> previous;
  if (created) {
    // Only the created file itself is removed: whatever took its place is not ours to delete.
    struct stat there;
    if (!current.info && folder && !name.empty() &&
        ::fstatat(folder->get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0)
      return fail(*call.undo_path + (S_ISLNK(there.st_mode)
                                         ? " is now a link; nothing was done"
                                         : " is no longer a regular file; nothing was done"));
  } else {
    previous = TRY(get_blob(store, *call.undo_blob));
    if (!previous)
      return fail("the previous content was redacted and cannot be restored");
    if (!folder)
      return os_error(folder.error());
    if (name.empty())
      return os_error(EISDIR);
  }

  // Noted before the file is touched and cleared with the record, so that a start after a kill
  // in between finds the undo and records it, or drops it, by what the file then holds. A file
  // left as it was drops the note at once; a missing record leaves it to that start.
  TRY(set_meta(store, note, *call.undo_path));
  if (created) {
    if (current.info && ::unlinkat(folder->get(), name.c_str(), 0) != 0) {
      const int error = errno;
      if (error != ENOENT)  // else another undo removed it, and the note is its own
        (void)delete_meta(store, note);
      return os_error(error);
    }
  } else if (auto restored = restore(call, folder->get(), name, *previous, current.info);
             !restored) {
    if (!restored.error().is(ErrorKind::InvalidState))  // else another undo writes now
      (void)delete_meta(store, note);
    return tl::unexpected(restored.error());
  }
  if (record_pause())
    record_pause()(path);
  const std::string done = undone_text(call);
  TRY(store.write([&](StoreTransaction& tx) -> Result<void> {
    TRY(mark_undone(tx, call.id, done));
    return delete_meta(tx, note);
  }));
  return *call.undo_path + ": " + done;
}

void settle_cut_off_undos(Store& store) {
  auto notes = list_meta(store, kUndoWritingKey);
  if (!notes)
    return;
  for (const auto& entry : *notes) {
    const std::string& key = entry.first;
    const std::string call_id = key.substr(kUndoWritingKey.size());
    auto call = get_tool_call(store, call_id);
    if (!call && !call.error().is(ErrorKind::NotFound))
      continue;  // the store failed: the next start looks again
    if (call && call->undo_path)
      (void)remove_write_leftover({}, *call->undo_path, call_id);
    const bool open = call && !call->undone && call->undo_path && call->undo_blob;
    auto back = open ? as_before(store, *call) : Result<bool>(false);
    if (!back)
      continue;  // the store failed: the next start looks again
    if (*back) {
      // The undo reached the file: recorded as the undo itself would have.
      (void)store.write([&](StoreTransaction& tx) -> Result<void> {
        TRY(mark_undone(tx, call->id, undone_text(*call)));
        return delete_meta(tx, key);
      });
    } else {
      (void)delete_meta(store, key);
    }
  }
}

}  // namespace brenvik::tools
