#include "base/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/fd_io.h"
#include "base/hex.h"
#include "base/random.h"
#include "base/unique_fd.h"

namespace brenvik {
namespace {

tl::unexpected<Error> system_error(int code) {
  return tl::unexpected(
      Error(std::strerror(code), code == ENOENT ? ErrorKind::NotFound : ErrorKind::Io, code));
}

tl::unexpected<Error> busy() {
  return tl::unexpected(Error(std::strerror(EBUSY), ErrorKind::InvalidState, EBUSY));
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool is_plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

Result<std::string> temporary_name(const std::string& name, const AtomicWrite& how) {
  if (!how.temporary.empty()) {
    if (!is_plain_name(how.temporary))
      return system_error(EINVAL);
    return how.temporary;
  }
  uint8_t random[kRandomTemporaryDigits / 2];
  TRY(fill_random(random));
  return name + ".tmp-" + to_hex(random);
}

// Removes what a writer that is gone left under `name`: 0, the error number, or EBUSY when a
// live writer holds it.
int remove_leftover(int folder, const std::string& name) {
  UniqueFd fd(
      ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat held;
  if (fd.valid() && ::fstat(fd.get(), &held) == 0 && S_ISREG(held.st_mode)) {
    // A writer keeps its temporary file locked until the rename; the lock of one that was
    // killed went with it.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
      return errno == EWOULDBLOCK ? EBUSY : errno;
    struct stat now;
    if (::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0)
      return errno == ENOENT ? 0 : errno;
    if (!same_file(held, now))
      return EBUSY;  // another writer's, made since
  }
  if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT)
    return errno;
  return 0;
}

bool is_random_temporary(std::string_view name, std::string_view target) {
  const std::string_view infix = ".tmp-";
  if (name.size() != target.size() + infix.size() + kRandomTemporaryDigits ||
      !name.starts_with(target) || name.substr(target.size(), infix.size()) != infix)
    return false;
  for (char c : name.substr(target.size() + infix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return false;
  return true;
}

// Removes `name` only when it is a regular file that no live writer holds.
void remove_if_abandoned(int folder, const std::string& name) {
  UniqueFd fd(
      ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat held, now;
  if (!fd.valid() || ::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode))
    return;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
    return;
  if (::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(held, now))
    return;
  (void)::unlinkat(folder, name.c_str(), 0);
}

// Makes the rename itself durable; a folder that cannot be opened for it is left as it is.
void sync_folder(int folder) {
  UniqueFd dir(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid())
    (void)::fsync(dir.get());
}

// A temporary file being written: removed again unless it was renamed or linked into place.
class Temporary {
 public:
  Temporary(int folder, std::string name) : m_folder(folder), m_name(std::move(name)) {}
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;
  ~Temporary() {
    if (m_fd.valid() && still_ours())
      ::unlinkat(m_folder, m_name.c_str(), 0);
  }

  int open(mode_t mode) {
    m_fd.reset(::openat(m_folder, m_name.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!m_fd.valid())
      return errno;
    // Held until the file is renamed: another writer of the same name, or a sweep of what
    // killed writers left, leaves it alone.
    (void)::flock(m_fd.get(), LOCK_EX | LOCK_NB);
    return 0;
  }

  int write(std::string_view bytes, const struct stat* like) {
    if (like != nullptr) {
      // The owner stays where the system lets us keep it; chown comes first, as it clears set-id
      // bits.
      (void)::fchown(m_fd.get(), like->st_uid, like->st_gid);
      if (::fchmod(m_fd.get(), like->st_mode & 07777) != 0)
        return errno;
    }
    if (int err = write_all(m_fd.get(), bytes); err != 0)
      return err;
    if (::fsync(m_fd.get()) != 0)
      return errno;
    return 0;
  }

  // Whether the name still holds the file written here: a writer or a sweep that found it
  // apparently left over (in the moment before it was locked) may have removed it.
  bool still_ours() const {
    struct stat mine, there;
    return ::fstat(m_fd.get(), &mine) == 0 &&
           ::fstatat(m_folder, m_name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
           same_file(mine, there);
  }

  const std::string& name() const { return m_name; }
  // Renamed into place: nothing is left to remove.
  void renamed() { m_fd.reset(); }
  // Linked into place: only the temporary name goes.
  void remove() {
    if (still_ours())
      ::unlinkat(m_folder, m_name.c_str(), 0);
    m_fd.reset();
  }

 private:
  int m_folder;
  std::string m_name;
  UniqueFd m_fd;
};

// Creates, writes and syncs the temporary file, which must still be there under its name.
Result<void> write_temporary(Temporary& temporary, std::string_view bytes, const AtomicWrite& how) {
  if (int err = temporary.open(how.like != nullptr ? 0600 : how.mode); err != 0)
    return system_error(err);
  if (int err = temporary.write(bytes, how.like); err != 0)
    return system_error(err);
  if (how.before_rename)
    how.before_rename();
  if (!temporary.still_ours())
    return busy();
  return {};
}

// The folder of `path`, opened only as a path unless `flags` asks for more (listing it).
Result<UniqueFd> open_parent(const std::filesystem::path& path, int flags = O_PATH) {
  std::filesystem::path parent = path.parent_path();
  if (parent.empty())
    parent = ".";
  UniqueFd folder(::open(parent.c_str(), flags | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid())
    return system_error(errno);
  return folder;
}

// Whether other writers may use the same temporary name, which then must be locked and checked.
bool is_shared(const AtomicWrite& how) {
  return how.replace_leftover && !how.temporary.empty();
}

Result<std::string> temporary_for(int folder, const std::string& name, const AtomicWrite& how) {
  if (!is_plain_name(name))
    return system_error(EINVAL);
  std::string temporary = TRY(temporary_name(name, how));
  if (is_shared(how)) {
    if (int err = remove_leftover(folder, temporary); err == EBUSY)
      return busy();
    else if (err != 0)
      return system_error(err);
  }
  return temporary;
}

}  // namespace

struct PreparedReplacement::State {
  State(UniqueFd owned, int at, std::string target, std::string temporary_name)
      : folder_fd(std::move(owned)),
        folder(at),
        name(std::move(target)),
        temporary(folder, std::move(temporary_name)) {}
  UniqueFd folder_fd;  // when the folder was opened here
  int folder;
  std::string name;
  Temporary temporary;  // after the folder, so that it goes first
  bool committed = false;
};

PreparedReplacement::PreparedReplacement(std::unique_ptr<State> state)
    : m_state(std::move(state)) {}
PreparedReplacement::PreparedReplacement(PreparedReplacement&&) noexcept = default;
PreparedReplacement& PreparedReplacement::operator=(PreparedReplacement&&) noexcept = default;
PreparedReplacement::~PreparedReplacement() = default;

Result<void> PreparedReplacement::commit() {
  if (!m_state || m_state->committed)
    return system_error(EINVAL);
  State& s = *m_state;
  if (::renameat(s.folder, s.temporary.name().c_str(), s.folder, s.name.c_str()) != 0)
    return system_error(errno);
  s.temporary.renamed();
  s.committed = true;
  sync_folder(s.folder);
  return {};
}

namespace {

Result<PreparedReplacement> prepare_at(UniqueFd owned, int folder, const std::string& name,
                                       std::string_view bytes, const AtomicWrite& how) {
  std::string temporary = TRY(temporary_for(folder, name, how));
  auto state = std::make_unique<PreparedReplacement::State>(std::move(owned), folder, name,
                                                            std::move(temporary));
  TRY(write_temporary(state->temporary, bytes, how));
  return PreparedReplacement(std::move(state));
}

}  // namespace

Result<PreparedReplacement> prepare_replacement(const std::filesystem::path& path,
                                                std::string_view bytes, const AtomicWrite& how) {
  UniqueFd folder = TRY(open_parent(path));
  const int at = folder.get();
  return prepare_at(std::move(folder), at, path.filename().native(), bytes, how);
}

Result<void> replace_file_atomically_at(int folder, const std::string& name, std::string_view bytes,
                                        const AtomicWrite& how) {
  PreparedReplacement prepared = TRY(prepare_at(UniqueFd(), folder, name, bytes, how));
  return prepared.commit();
}

Result<void> replace_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                     const AtomicWrite& how) {
  PreparedReplacement prepared = TRY(prepare_replacement(path, bytes, how));
  return prepared.commit();
}

Result<void> remove_abandoned_temporaries(const std::filesystem::path& target) {
  UniqueFd folder = TRY(open_parent(target, O_RDONLY));
  UniqueFd listing(::dup(folder.get()));
  if (!listing.valid())
    return system_error(errno);
  DIR* dir = ::fdopendir(listing.get());
  if (dir == nullptr)
    return system_error(errno);
  (void)listing.release();  // closedir closes it
  const std::string name = target.filename().native();
  std::vector<std::string> found;
  while (const struct dirent* entry = ::readdir(dir))
    if (is_random_temporary(entry->d_name, name))
      found.emplace_back(entry->d_name);
  ::closedir(dir);
  for (const std::string& leftover : found)
    remove_if_abandoned(folder.get(), leftover);
  return {};
}

namespace {

// The errors of a link on a file system that makes none.
bool links_refused(int err) {
  return err == EPERM || err == EOPNOTSUPP || err == ENOSYS;
}

// Puts the temporary file at `name` without a link: by a rename that refuses to replace, or,
// where the file system cannot do that either and the caller is the name's sole maker, by a
// rename once nothing is there. 0, EEXIST, or the error number (`link_error` when neither way
// is open).
int rename_into_place(int folder, const Temporary& temporary, const std::string& name,
                      const AtomicWrite& how, int link_error) {
  if (::renameat2(folder, temporary.name().c_str(), folder, name.c_str(), RENAME_NOREPLACE) == 0)
    return 0;
  if (errno != EINVAL && errno != ENOSYS)
    return errno;
  if (!how.sole_maker)
    return link_error;
  struct stat there;
  if (::fstatat(folder, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0)
    return EEXIST;
  if (errno != ENOENT)
    return errno;
  if (::renameat(folder, temporary.name().c_str(), folder, name.c_str()) != 0)
    return errno;
  return 0;
}

}  // namespace

Result<void> create_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                    const AtomicWrite& how) {
  UniqueFd folder = TRY(open_parent(path));
  const std::string name = path.filename().native();
  Temporary temporary(folder.get(), TRY(temporary_for(folder.get(), name, how)));
  TRY(write_temporary(temporary, bytes, how));
  // A hard link never replaces: the file appears whole, or not at all when one already exists.
  int err = 0;
  if (::linkat(folder.get(), temporary.name().c_str(), folder.get(), name.c_str(), 0) == 0) {
    temporary.remove();
  } else if (err = errno; links_refused(err)) {
    err = rename_into_place(folder.get(), temporary, name, how, err);
    if (err == 0)
      temporary.renamed();
  }
  if (err == EEXIST)
    return tl::unexpected(Error(std::strerror(err), ErrorKind::InvalidInput, err));
  if (err != 0)
    return system_error(err);
  sync_folder(folder.get());
  return {};
}

}  // namespace brenvik
