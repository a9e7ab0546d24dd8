#include "core/tools/undo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>

#include "base/atomic_file.h"
#include "base/json_reader.h"
#include "base/mutex.h"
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

tl::unexpected<Error> being_undone(std::string_view call_id) {
  return fail("call " + std::string(call_id) +
                  " is being undone by another request; try again once it has finished",
              ErrorKind::InvalidState);
}

// The calls that an undo or a settle of this process works on now: from before an undo's claim
// until after its record, so that a settle never takes an undo under way here for one cut off.
struct UndoingHere {
  Mutex mutex;
  std::set<std::string, std::less<>> calls GUARDED_BY(mutex);
};

UndoingHere& undoing_here() {
  static UndoingHere here;
  return here;
}

// Holds a call among those this process works on, unless it is there already.
class UndoingEntry {
 public:
  explicit UndoingEntry(std::string_view call_id) {
    UndoingHere& here = undoing_here();
    MutexLock lock(here.mutex);
    if (here.calls.emplace(call_id).second)
      m_call = call_id;
  }
  ~UndoingEntry() {
    if (m_call.empty())
      return;
    UndoingHere& here = undoing_here();
    MutexLock lock(here.mutex);
    here.calls.erase(m_call);
  }
  UndoingEntry(const UndoingEntry&) = delete;
  UndoingEntry& operator=(const UndoingEntry&) = delete;

  bool taken() const { return !m_call.empty(); }

 private:
  std::string m_call;
};

// The undos of this process that changed their file and whose record the store refused (its
// disk full): their notes are this process's to settle once the store can write again, whatever
// the file holds by then.
struct OwnUnrecorded {
  Mutex mutex;
  std::set<std::string, std::less<>> calls GUARDED_BY(mutex);
};

OwnUnrecorded& own_unrecorded() {
  static OwnUnrecorded own;
  return own;
}

bool is_own_unrecorded(std::string_view call_id) {
  OwnUnrecorded& own = own_unrecorded();
  MutexLock lock(own.mutex);
  return own.calls.contains(call_id);
}

void set_own_unrecorded(std::string_view call_id, bool left) {
  OwnUnrecorded& own = own_unrecorded();
  MutexLock lock(own.mutex);
  if (left)
    own.calls.emplace(call_id);
  else if (auto found = own.calls.find(call_id); found != own.calls.end())
    own.calls.erase(found);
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
  // Something else writes the call's temporary file now.
  if (!written && written.error().is(ErrorKind::InvalidState))
    return being_undone(call.id);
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

enum class Settled { Recorded, Dropped, Kept };

// What a settle of one note did; the seq of the record it made.
struct NoteSettle {
  Settled settled = Settled::Kept;
  std::optional<SettledUndo> record;
};

// Finishes or drops the noted undo of a call that no undo works on any more: recorded as the undo
// would have been once it changed the file (`changed_here`: this process knows it did), or, when
// it may not have, while the file is as before its call; dropped otherwise. Kept when the store
// fails.
NoteSettle settle_note(Store& store, const std::string& call_id, bool changed_here = false) {
  const std::string note = std::string(kUndoWritingKey) + call_id;
  const std::string changed_note = std::string(kUndoChangedKey) + call_id;
  auto call = get_tool_call(store, call_id);
  if (!call && !call.error().is(ErrorKind::NotFound))
    return {};
  if (call && call->undo_path)
    (void)remove_write_leftover({}, *call->undo_path, call_id);
  auto changed = changed_here ? Result<std::optional<std::string>>(std::string("here"))
                              : get_meta(store, changed_note);
  if (!changed)
    return {};
  const bool open = call && !call->undone && call->undo_path && call->undo_blob;
  auto back = open && !*changed ? as_before(store, *call) : Result<bool>(open);
  if (!back)
    return {};
  auto settled = store.write([&](StoreTransaction& tx) -> Result<NoteSettle> {
    // Given back meanwhile by the undo that noted it, which then recorded nothing.
    if (!TRY(get_meta(tx, note)))
      return NoteSettle{Settled::Dropped, std::nullopt};
    NoteSettle done{Settled::Dropped, std::nullopt};
    if (*back) {
      TRY(mark_undone(tx, call->id, undone_text(*call)));
      auto head = TRY(ledger_head(tx));
      done = NoteSettle{Settled::Recorded, SettledUndo{call->session_id, head ? head->seq : 0}};
    }
    TRY(delete_meta(tx, note));
    TRY(delete_meta(tx, changed_note));
    return done;
  });
  return settled ? *settled : NoteSettle{};
}

// Claims the undo of the call across processes, in one transaction with the look at its record:
// refused when it was undone already or another undo holds its note.
Result<void> claim(Store& store, const ToolCall& call, const std::string& note) {
  return store.write([&](StoreTransaction& tx) -> Result<void> {
    if (TRY(get_tool_call(tx, call.id)).undone)
      return fail("call " + call.id + " was already undone");
    if (!TRY(insert_meta_if_absent(tx, note, *call.undo_path)))
      return being_undone(call.id);
    return {};
  });
}

// For a claimed undo: judges the file against what the call `written`, then puts back what it
// held before the call and notes in the store that it did; what was done. Fails having changed
// nothing.
Result<std::string> put_back(Store& store, const ToolCall& call, const std::string& written,
                             bool force) {
  const fs::path path(*call.undo_path);
  const std::string name = path.filename().native();
  auto folder = open_folder_nofollow(path.parent_path(), false);
  CurrentFile current;
  if (folder && !name.empty())
    current = read_current(folder->get(), name, written);
  if (!current.same && call.state == kCallInterrupted) {
    // Cut off before its result was recorded, the write may never have reached the file: what
    // is there now may be the person's own, and is never removed or replaced, forced or not.
    if (TRY(as_before(store, call)))
      return fail("the write never reached " + *call.undo_path + "; nothing to undo");
    return fail(*call.undo_path +
                " no longer holds what Harvenorquist wrote, and its write was cut off before it "
                "was recorded; nothing was done");
  }
  if (!force && !current.same)
    return fail(*call.undo_path +
                " changed after Brenvik wrote it; undo would discard those changes. "
                "Use --force to restore anyway.");

  const bool created = *call.undo_blob == "absent";
  if (created) {
    // Only the created file itself is removed: whatever took its place is not ours to delete.
    struct stat there;
    if (!current.info && folder && !name.empty() &&
        ::fstatat(folder->get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0)
      return fail(*call.undo_path + (S_ISLNK(there.st_mode)
                                         ? " is now a link; nothing was done"
                                         : " is no longer a regular file; nothing was done"));
    if (current.info && ::unlinkat(folder->get(), name.c_str(), 0) != 0) {
      const int error = errno;
      return os_error(error);
    }
  } else {
    auto previous = TRY(get_blob(store, *call.undo_blob));
    if (!previous)
      return fail("the previous content was redacted and cannot be restored");
    if (!folder)
      return os_error(folder.error());
    if (name.empty())
      return os_error(EISDIR);
    TRY(restore(call, folder->get(), name, *previous, current.info));
  }
  // From here a settle records the undo whatever the file holds by then; without this note (the
  // store failed, or a kill came first) it judges by the file.
  (void)set_meta(store, std::string(kUndoChangedKey) + call.id, *call.undo_path);
  return undone_text(call);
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
  if (is_in_data_home(data_home, fs::path(*call.undo_path)))
    return fail(std::string(kOwnDataRefusal));

  // One undo of a call at a time, in this process and then across processes, claimed before the
  // file is judged: a second undo is told that the first is under way or done, and never takes
  // the content the first put back for a change made since.
  UndoingEntry here(call.id);
  if (!here.taken())
    return being_undone(call.id);
  const std::string note = std::string(kUndoWritingKey) + call.id;
  // An undo of this process that changed the file but could not be recorded then is recorded
  // now, when the store takes it: the call is then undone already.
  if (is_own_unrecorded(call.id) && settle_note(store, call.id, true).settled != Settled::Kept)
    set_own_unrecorded(call.id, false);
  TRY(claim(store, call, note));
  auto done = put_back(store, call, written, force);
  if (!done) {
    // Nothing was changed: the claim is given back (or, when the store fails, left to a settle).
    (void)delete_meta(store, note);
    return tl::unexpected(done.error());
  }
  if (record_pause())
    record_pause()(fs::path(*call.undo_path));
  auto closed = store.write([&](StoreTransaction& tx) -> Result<void> {
    TRY(mark_undone(tx, call.id, *done));
    TRY(delete_meta(tx, note));
    return delete_meta(tx, std::string(kUndoChangedKey) + call.id);
  });
  // Settled at once, so that this process never refuses the call as being undone by an undo of
  // its own that is over; what the store cannot take now is kept to be settled once it can.
  if (!closed && settle_note(store, call.id, true).settled != Settled::Recorded) {
    set_own_unrecorded(call.id, true);
    return tl::unexpected(closed.error());
  }
  return *call.undo_path + ": " + *done;
}

namespace {

// Settles the notes of these calls that no undo of this process works on now; those of undos this
// process knows changed their file (`own`, or kept as unrecorded here) whatever the file holds.
UndoSettle settle_notes(Store& store, const std::vector<std::string>& calls, bool own) {
  UndoSettle result;
  for (const std::string& call_id : calls) {
    // An undo of this process under way is not cut off; an undo tried meanwhile is told the call
    // is being undone. Left for the next settle, as is a note the store could not settle.
    UndoingEntry here(call_id);
    NoteSettle done;
    if (here.taken())
      done = settle_note(store, call_id, own || is_own_unrecorded(call_id));
    if (done.settled == Settled::Kept) {
      result.left = true;
      continue;
    }
    set_own_unrecorded(call_id, false);
    if (done.record)
      result.recorded.push_back(std::move(*done.record));
  }
  return result;
}

}  // namespace

UndoSettle settle_cut_off_undos(Store& store) {
  auto notes = list_meta(store, kUndoWritingKey);
  if (!notes)
    return UndoSettle{{}, true};
  std::vector<std::string> calls;
  for (const auto& entry : *notes)
    calls.push_back(entry.first.substr(kUndoWritingKey.size()));
  return settle_notes(store, calls, false);
}

UndoSettle settle_own_undos(Store& store) {
  std::vector<std::string> calls;
  {
    OwnUnrecorded& own = own_unrecorded();
    MutexLock lock(own.mutex);
    calls.assign(own.calls.begin(), own.calls.end());
  }
  return settle_notes(store, calls, true);
}

bool own_undos_unrecorded() {
  OwnUnrecorded& own = own_unrecorded();
  MutexLock lock(own.mutex);
  return !own.calls.empty();
}

}  // namespace brenvik::tools
