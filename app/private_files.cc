#include "app/private_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/fd_io.h"
#include "base/regular_file.h"
#include "base/unique_fd.h"

namespace brenvik::app {
namespace {

tl::unexpected<Error> system_error(int err) {
  return fail(std::strerror(err), err == ENOENT ? ErrorKind::NotFound : ErrorKind::Io);
}

std::filesystem::path temporary_beside(const std::filesystem::path& path) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  return tmp;
}

// Writes the temporary file and syncs it; it is removed again on failure.
Result<std::filesystem::path> write_temporary(const std::filesystem::path& path,
                                              std::string_view bytes, mode_t mode) {
  std::filesystem::path tmp = temporary_beside(path);
  // Left by a writer that was killed: nobody else writes it while the lock is held.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT)
    return system_error(errno);
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid())
    return system_error(errno);
  int err = write_all(fd.get(), bytes);
  if (err == 0 && ::fsync(fd.get()) != 0)
    err = errno;
  if (err == 0 && ::close(fd.release()) != 0)
    err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return system_error(err);
  }
  return tmp;
}

// Makes the rename itself durable.
void sync_folder(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  if (folder.empty())
    folder = ".";
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid())
    (void)::fsync(dir.get());
}

}  // namespace

Result<std::string> read_small_file(const std::filesystem::path& path) {
  std::string out = TRY(read_regular_file(path, kMaxSettingsFileBytes, FollowLink::Yes));
  if (out.size() > kMaxSettingsFileBytes)
    return system_error(EFBIG);
  return out;
}

Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  std::filesystem::path tmp = TRY(write_temporary(path, bytes, mode));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return system_error(err);
  }
  sync_folder(path);
  return {};
}

Result<void> create_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  std::filesystem::path tmp = TRY(write_temporary(path, bytes, mode));
  // A hard link never replaces: the file appears whole, or not at all when one already exists.
  int err = ::link(tmp.c_str(), path.c_str()) == 0 ? 0 : errno;
  ::unlink(tmp.c_str());
  if (err == EEXIST)
    return fail(std::strerror(err), ErrorKind::InvalidInput);
  if (err != 0)
    return system_error(err);
  sync_folder(path);
  return {};
}

Result<SettingsLock> SettingsLock::acquire(const std::filesystem::path& data_home) {
  int fd = ::open(data_home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return system_error(errno);
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR)
      continue;
    int err = errno;
    ::close(fd);
    return system_error(err);
  }
  return SettingsLock(fd);
}

SettingsLock::SettingsLock(SettingsLock&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

SettingsLock::~SettingsLock() {
  if (m_fd >= 0)
    ::close(m_fd);  // releases the lock
}

}  // namespace brenvik::app
