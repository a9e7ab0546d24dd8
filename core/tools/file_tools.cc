#include "core/tools/file_tools.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/atomic_file.h"
#include "base/id.h"
#include "base/utf8.h"
#include "core/tools/arguments.h"
#include "core/tools/paths.h"
#include "core/tools/text_search.h"
#include "ledger/hash.h"
#include "ledger/policy.h"
#include "store/append.h"
#include "store/ledger_reads.h"

namespace brenvik::tools {

namespace fs = std::filesystem;

namespace {

// The previous content kept for an undo is a blob; the database takes nothing larger.
constexpr size_t kPreviousContentLimit = 1000000000;

constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

std::string too_large(const std::string& shown, uint64_t size) {
  return shown + " is " + std::to_string(size) + " bytes; the limit is " +
         std::to_string(kReadFileLimit) + ". Use search_files to find the part you need.";
}

Result<fs::path> resolve_argument(const ToolContext& context, std::string_view key,
                                  std::string_view value) {
  TRY(refuse_nul(key, value));
  fs::path path = TRY(resolve_path(context.workspace, value));
  // The device key and the database live there: a grant on a folder above must not reach them.
  if (is_in_data_home(context.data_home, path))
    return fail(std::string(kOwnDataRefusal), ErrorKind::InvalidInput);
  return path;
}

// The identity of the data home, so a listing or walk above it can leave it out.
struct FileId {
  dev_t dev;
  ino_t ino;
  bool matches(const struct stat& info) const { return info.st_dev == dev && info.st_ino == ino; }
};

std::optional<FileId> data_home_id(const ToolContext& context) {
  struct stat info;
  if (context.data_home.empty() || ::stat(context.data_home.c_str(), &info) != 0)
    return std::nullopt;
  return FileId{info.st_dev, info.st_ino};
}

// A link swapped in after the policy judged the call must not lead the call elsewhere.
Result<void> same_as_checked(const CallPreview* checked, const std::string& shown) {
  if (checked == nullptr)
    return {};
  const auto* approved = std::get_if<PathTarget>(&checked->target);
  if (approved == nullptr || approved->path == shown)
    return {};
  return fail("the path now resolves to " + shown + ", not to " + approved->path +
              " as checked; nothing was done");
}

// The folder named by an optional "path", else the workspace; in both cases resolved, after
// checking that the judged folder (the workspace as stored when no path is given) is the same.
Result<fs::path> folder_argument(const ToolContext& context, const JsonValue& arguments,
                                 const CallPreview* checked) {
  if (auto given = optional_str(arguments, "path")) {
    fs::path folder = TRY(resolve_argument(context, "path", *given));
    TRY(same_as_checked(checked, path_text(folder)));
    return folder;
  }
  TRY(same_as_checked(checked, path_text(context.workspace)));
  return resolve_argument(context, "path", "");
}

// Opens the resolved folder without following a link anywhere in it: one swapped in after the
// call was judged cannot lead the listing or the walk elsewhere.
Result<UniqueFd> open_resolved_folder(const fs::path& folder, std::string_view verb) {
  auto fd = open_file_no_links(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!fd)
    return os_error(fd.error(), "cannot " + std::string(verb) + " " + path_text(folder) + ": ");
  return std::move(*fd);
}

struct Entry {
  std::string name;
  unsigned char type;
};

// The entries of an open folder but "." and "..", sorted by the bytes of their names; nothing
// once a stop is requested.
std::optional<std::vector<Entry>> sorted_entries(DIR* dir, const std::stop_token& stop) {
  std::vector<Entry> entries;
  while (dirent* entry = ::readdir(dir)) {
    if (entries.size() % 1024 == 0 && stop.stop_requested())
      return std::nullopt;
    std::string_view name = entry->d_name;
    if (name == "." || name == "..")
      continue;
    entries.push_back({std::string(name), entry->d_type});
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return entries;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

constexpr std::string_view kTemporaryPrefix = ".brenvik-tmp-";

struct DirCloserShared {
  void operator()(DIR* dir) const {
    if (dir)
      ::closedir(dir);
  }
};

// Walks below a folder by descriptors, each folder opened relative to its parent without
// following a link, so no path name is looked up again while the tree changes.
class SearchWalk {
 public:
  SearchWalk(std::string query, std::optional<FileId> skipped, std::stop_token stop)
      : m_query(std::move(query)), m_skipped(skipped), m_stop(std::move(stop)) {}

  // False when a stop ended the walk.
  bool run(UniqueFd root) {
    struct Pending {
      std::shared_ptr<DIR> parent;  // none for the root
      std::string name;
      std::string shown;  // its path for the lines
    };
    std::vector<Pending> stack;
    UniqueFd first = std::move(root);
    stack.push_back({nullptr, "", ""});
    while (!stack.empty() && !m_full) {
      if (m_stop.stop_requested())
        return false;
      Pending next = std::move(stack.back());
      stack.pop_back();
      UniqueFd fd = next.parent
                        ? UniqueFd(::openat(::dirfd(next.parent.get()), next.name.c_str(),
                                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC))
                        : std::move(first);
      if (!fd.valid())
        continue;
      struct stat info;
      if (m_skipped && ::fstat(fd.get(), &info) == 0 && m_skipped->matches(info))
        continue;
      std::shared_ptr<DIR> dir(::fdopendir(fd.get()), DirCloserShared{});
      if (!dir)
        continue;
      const int folder = fd.release();  // owned by the DIR now
      auto entries = sorted_entries(dir.get(), m_stop);
      if (!entries)
        return false;
      for (const auto& entry : *entries) {
        if (m_full)
          break;
        if (m_stop.stop_requested())
          return false;
        unsigned char type = entry.type;
        if (type == DT_UNKNOWN) {
          if (::fstatat(folder, entry.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
          type = S_ISDIR(info.st_mode)   ? DT_DIR
                 : S_ISREG(info.st_mode) ? DT_REG
                                         : DT_LNK;  // else not read
        }
        if (type == DT_DIR) {
          if (!skipped_folder(entry.name))
            stack.push_back({dir, entry.name, next.shown + entry.name + "/"});
        } else if (type == DT_REG) {
          search_file(folder, entry.name, next.shown);
        }
      }
    }
    return true;
  }

  std::string result() const {
    if (m_lines.empty())
      return "No matches.";
    std::string text;
    for (const auto& line : m_lines) {
      if (!text.empty())
        text += '\n';
      text += line;
    }
    if (m_full)
      text += "\n[more matches not shown]";
    return text;
  }

 private:
  static bool skipped_folder(std::string_view name) {
    return name == ".git" || name == "dist" || name == ".venv" || name == "target" ||
           name == "node_modules";
  }

  // `folder_shown` is the folder's path for the lines, ending in "/" below the root.
  void search_file(int folder, const std::string& name, const std::string& folder_shown) {
    UniqueFd fd(::openat(folder, name.c_str(), kReadFlags | O_NOFOLLOW));
    if (!fd.valid())
      return;
    struct stat info;
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<uint64_t>(info.st_size) > kSearchFileLimit)
      return;
    bool over = false;
    auto size = read_fd_into(fd.get(), kSearchFileLimit, m_buffer, over);
    if (!size || over)
      return;
    std::string_view data(m_buffer.data(), *size);
    if (std::memchr(data.data(), 0, data.size()) != nullptr)
      return;
    std::string path;  // made at the first match: most files have none
    find_lines(
        data, m_query,
        [&](size_t number, std::string_view line) {
          if (path.empty())
            path = to_valid_utf8(folder_shown + name);
          m_lines.push_back(path + ":" + std::to_string(number) + ": " +
                            std::string(cut_scalars(trim_white_space(line), kSearchLineChars)));
          if (m_lines.size() >= kSearchMatchLimit)
            m_full = true;
          return !m_full;
        },
        m_lowered);
  }

  std::string m_query;
  // Reused by every file of the walk: a new buffer per file cost more than reading it.
  std::string m_buffer;
  std::string m_lowered;
  std::optional<FileId> m_skipped;
  std::stop_token m_stop;
  std::vector<std::string> m_lines;
  bool m_full = false;
};

}  // namespace

Result<ToolOutcome> read_file(const ToolContext& context, const JsonValue& arguments,
                              const CallPreview* checked) {
  auto path = TRY(resolve_argument(context, "path", TRY(required_str(arguments, "path"))));
  const std::string shown = path_text(path);
  TRY(same_as_checked(checked, shown));
  struct stat info;
  if (::stat(path.c_str(), &info) != 0)
    return os_error(errno, "cannot read " + shown + ": ");
  if (!S_ISREG(info.st_mode))
    return fail(shown + " is not a file");
  if (static_cast<uint64_t>(info.st_size) > kReadFileLimit)
    return fail(too_large(shown, static_cast<uint64_t>(info.st_size)));
  // Opened without waiting and checked again: what lies at the path may have changed.
  auto opened = open_file_no_links(path, kReadFlags);
  if (!opened)
    return os_error(opened.error(), "cannot read " + shown + ": ");
  UniqueFd fd = std::move(*opened);
  if (::fstat(fd.get(), &info) != 0)
    return os_error(errno);
  if (!S_ISREG(info.st_mode))
    return fail(shown + " is not a file");
  bool over = false;
  std::string data = TRY(read_fd_bounded(fd.get(), kReadFileLimit, over));
  if (over) {
    uint64_t size = kReadFileLimit + 1;
    if (::fstat(fd.get(), &info) == 0)
      size = std::max(size, static_cast<uint64_t>(info.st_size));
    return fail(too_large(shown, size));
  }
  ToolOutcome outcome;
  if (is_path_within(path.native(), context.workspace.native())) {
    outcome.result = to_valid_utf8(data);
  } else {
    outcome.result = std::string(kUntrustedMarker) + to_valid_utf8(data);
    outcome.taint_source = "file outside the workspace: " + shown;
  }
  return outcome;
}

Result<ToolOutcome> list_files(const ToolContext& context, const JsonValue& arguments,
                               std::stop_token cancel, const CallPreview* checked) {
  auto folder = TRY(folder_argument(context, arguments, checked));
  UniqueFd opened = TRY(open_resolved_folder(folder, "list"));
  const int fd = opened.get();
  DirHandle dir(::fdopendir(fd));
  if (!dir)
    return os_error(errno, "cannot list " + path_text(folder) + ": ");
  opened.release();  // owned by the DIR now
  const std::optional<FileId> home = data_home_id(context);
  auto entries = sorted_entries(dir.get(), cancel);
  if (!entries)
    return fail(std::string(kToolCancelled), ErrorKind::Cancelled);
  std::vector<std::string> names;
  for (const auto& entry : *entries) {
    if (cancel.stop_requested())
      return fail(std::string(kToolCancelled), ErrorKind::Cancelled);
    std::string name = to_valid_utf8(entry.name);
    struct stat info;
    if (home && ::fstatat(fd, entry.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        home->matches(info))
      continue;
    if (::fstatat(fd, entry.name.c_str(), &info, 0) == 0 && S_ISDIR(info.st_mode))
      name += '/';
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  std::string text;
  for (size_t i = 0; i < names.size() && i < kListLimit; ++i) {
    if (i > 0)
      text += '\n';
    text += names[i];
  }
  if (names.size() > kListLimit)
    text += "\n[" + std::to_string(names.size() - kListLimit) + " more entries not shown]";
  ToolOutcome outcome;
  outcome.result = std::move(text);
  return outcome;
}

Result<ToolOutcome> search_files(const ToolContext& context, const JsonValue& arguments,
                                 std::stop_token cancel, const CallPreview* checked) {
  std::string query = TRY(required_str(arguments, "query"));
  auto root = TRY(folder_argument(context, arguments, checked));
  std::string lowered = lower_text(to_valid_utf8(query));
  if (lowered.empty())
    return fail("query is empty");
  SearchWalk walk(std::move(lowered), data_home_id(context), std::move(cancel));
  // A folder that cannot be opened has no matches, as before.
  if (auto folder = open_resolved_folder(root, "search"))
    if (!walk.run(std::move(*folder)))
      return fail(std::string(kToolCancelled), ErrorKind::Cancelled);
  ToolOutcome outcome;
  outcome.result = walk.result();
  return outcome;
}

std::string write_temporary_name(std::string_view call_id) {
  if (call_id.empty())
    return std::string(kTemporaryPrefix) + new_id("w");
  // Of the form of an identifier, whatever a model made of the call id: no path, one length.
  return std::string(kTemporaryPrefix) + "w_" + hash_hex(call_id).substr(0, 16);
}

bool remove_write_leftover(const std::filesystem::path& workspace, std::string_view path,
                           std::string_view call_id) {
  if (call_id.empty() || path.find('\0') != std::string_view::npos)
    return false;
  auto resolved = resolve_path(workspace, path);
  if (!resolved)
    return false;
  auto folder = open_folder_nofollow(resolved->parent_path(), false);
  if (!folder)
    return false;
  const std::string temporary = write_temporary_name(call_id);
  struct stat info;
  // Only the file the write made: never a link or a folder that happens to bear the name.
  if (::fstatat(folder->get(), temporary.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(info.st_mode))
    return false;
  return ::unlinkat(folder->get(), temporary.c_str(), 0) == 0;
}

Result<void> replace_file_at(int folder, const std::string& name, std::string_view content,
                             const struct stat* previous, std::string_view call_id) {
  AtomicWrite how;
  how.temporary = write_temporary_name(call_id);
  how.like = previous;
  return with_os_text(replace_file_atomically_at(folder, name, content, how));
}

namespace {

std::function<void(const std::filesystem::path&)>& write_pause() {
  static std::function<void(const std::filesystem::path&)> pause;
  return pause;
}

}  // namespace

void set_write_pause(std::function<void(const std::filesystem::path& target)> pause) {
  write_pause() = std::move(pause);
}

Result<ToolOutcome> write_file(const ToolContext& context, const JsonValue& arguments,
                               const CallPreview* checked) {
  auto path = TRY(resolve_argument(context, "path", TRY(required_str(arguments, "path"))));
  const std::string content = TRY(required_str(arguments, "content"));
  const std::string shown = path_text(path);
  if (checked != nullptr) {
    auto approved = checked->display.find("path");
    if (approved != checked->display.end() && approved->is_string() && *approved != shown)
      return fail("the path now resolves to " + shown + ", not to " + approved->get<std::string>() +
                  " as checked; nothing was done");
  }
  const std::string cannot_read = "cannot read the current " + shown + ": ";
  const std::string name = path.filename().native();
  if (name.empty() || name == "." || name == "..")
    return os_error(EISDIR, cannot_read);

  std::string undo_blob = "absent";
  std::optional<struct stat> previous;
  auto folder = open_folder_nofollow(path.parent_path(), false);
  if (!folder && folder.error() != ENOENT)
    return os_error(folder.error(), cannot_read);
  if (folder) {
    UniqueFd fd(::openat(folder->get(), name.c_str(), kReadFlags | O_NOFOLLOW));
    if (!fd.valid() && errno != ENOENT)
      return os_error(errno, cannot_read);
    if (fd.valid()) {
      struct stat info;
      if (::fstat(fd.get(), &info) != 0)
        return os_error(errno, cannot_read);
      if (S_ISDIR(info.st_mode))
        return os_error(EISDIR, cannot_read);
      if (!S_ISREG(info.st_mode))
        return fail(cannot_read + "not a regular file");
      bool over = false;
      std::string old = TRY_CONTEXT(read_fd_bounded(fd.get(), kPreviousContentLimit, over),
                                    "cannot read the current " + shown);
      if (over)
        return fail(cannot_read + "larger than " + std::to_string(kPreviousContentLimit) +
                    " bytes");
      Store store = context.store;
      undo_blob = TRY(put_blob(store, old));
      previous = info;
    }
  } else {
    folder = open_folder_nofollow(path.parent_path(), true);
    if (!folder)
      return os_error(folder.error());
  }

  // The start is recorded with the previous content's blob before the file is replaced: a write
  // cut off before its result is recorded can be undone.
  if (context.start)
    TRY(context.start(UndoRecord{shown, undo_blob}));
  TRY(replace_file_at(folder->get(), name, content, previous ? &*previous : nullptr,
                      context.call_id));
  if (write_pause())
    write_pause()(path);
  if (context.graph_stale)
    context.graph_stale->store(true);
  ToolOutcome outcome;
  outcome.result = "Wrote " + std::to_string(content.size()) + " bytes to " + shown;
  outcome.undo_path = shown;
  outcome.undo_blob = undo_blob;
  return outcome;
}

}  // namespace brenvik::tools
