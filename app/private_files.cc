#include "app/private_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/atomic_file.h"
#include "base/regular_file.h"

namespace brenvik::app {
namespace {

// The fixed name lets the next writer, under the same lock, clear what a killed one left.
AtomicWrite settings_write(const std::filesystem::path& path, mode_t mode) {
  AtomicWrite how;
  how.mode = mode;
  how.temporary = path.filename().native() + ".tmp";
  how.replace_leftover = true;
  return how;
}

// The system's text and kind, as before the write moved to base.
Result<void> as_before(Result<void> done) {
  if (!done)
    return tl::unexpected(Error(done.error().message(), done.error().kind()));
  return {};
}

}  // namespace

Result<std::string> read_small_file(const std::filesystem::path& path) {
  std::string out = TRY(read_regular_file(path, kMaxSettingsFileBytes, FollowLink::Yes));
  if (out.size() > kMaxSettingsFileBytes)
    return fail(std::strerror(EFBIG), ErrorKind::Io);
  return out;
}

Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  return as_before(replace_file_atomically(path, bytes, settings_write(path, mode)));
}

Result<void> create_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  return as_before(create_file_atomically(path, bytes, settings_write(path, mode)));
}

Result<SettingsLock> SettingsLock::acquire(const std::filesystem::path& data_home) {
  auto system_error = [](int err) {
    return fail(std::strerror(err), err == ENOENT ? ErrorKind::NotFound : ErrorKind::Io);
  };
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
