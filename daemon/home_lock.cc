#include "daemon/home_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "ledger/hash.h"

namespace brenvik::daemon {
namespace {

// Byte 0 stands for the data home; every other byte for the run of one session.
constexpr off_t kHomeByte = 0;
constexpr std::chrono::milliseconds kRetry{10};

// Sets one byte's lock of this open file description; 0 or the error number (EAGAIN when another
// holder's lock is in the way).
int lock_byte(int fd, short type, off_t at) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = at;
  lock.l_len = 1;
  while (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    if (errno != EINTR)
      return errno == EACCES ? EAGAIN : errno;
  }
  return 0;
}

// The session's byte: from a hash of its id, so that any text is a valid id, far from byte 0.
off_t session_byte(std::string_view session) {
  uint64_t bits = std::stoull(hash_hex(session).substr(0, 15), nullptr, 16);  // 60 bits
  return static_cast<off_t>(bits) + 1;
}

// Whether a lock of another holder covers the byte; nullopt when the look fails.
std::optional<bool> held_elsewhere(int fd, off_t at) {
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = at;
  probe.l_len = 1;
  // Our own locks never conflict with themselves, so only another holder's lock is reported.
  if (::fcntl(fd, F_OFD_GETLK, &probe) != 0)
    return std::nullopt;
  return probe.l_type != F_UNLCK;
}

}  // namespace

Result<UniqueFd> open_lock_file(const std::filesystem::path& file) {
  const std::string cannot = "cannot lock " + file.string() + ": ";
  UniqueFd fd(::open(file.c_str(),
                     O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600));
  if (!fd.valid())
    return fail(cannot + std::strerror(errno), ErrorKind::Io);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0)
    return fail(cannot + std::strerror(errno), ErrorKind::Io);
  if (!S_ISREG(info.st_mode))
    return fail(cannot + "not a regular file", ErrorKind::Io);
  return fd;
}

bool HomeLock::claimed_elsewhere(std::string_view session) const {
  return held_elsewhere(m_fd.get(), session_byte(session)).value_or(false);
}

bool HomeLock::others_hold_home() const {
  return held_elsewhere(m_fd.get(), kHomeByte).value_or(true);
}

Result<std::unique_ptr<HomeLock>> HomeLock::acquire(const std::filesystem::path& data_home) {
  const std::filesystem::path file = data_home / kHomeLockFile;
  const std::string cannot = "cannot lock " + file.string() + ": ";
  UniqueFd fd = TRY(open_lock_file(file));

  std::unique_ptr<HomeLock> lock(new HomeLock(std::move(fd)));
  int err = lock_byte(lock->m_fd.get(), F_WRLCK, kHomeByte);
  if (err == 0) {
    lock->m_exclusive = true;
    return lock;
  }
  // Another process holds it: shared by a running one (taken at once), or alone while it sweeps.
  const auto deadline = std::chrono::steady_clock::now() + kHomeLockWait;
  while ((err = lock_byte(lock->m_fd.get(), F_RDLCK, kHomeByte)) == EAGAIN) {
    if (std::chrono::steady_clock::now() > deadline)
      return fail(cannot + "another process keeps it locked", ErrorKind::TimedOut);
    std::this_thread::sleep_for(kRetry);
  }
  if (err != 0)
    return fail(cannot + std::strerror(err), ErrorKind::Io);
  return lock;
}

void HomeLock::share() {
  // Never refused: a shared lock conflicts only with another's exclusive one, which cannot be.
  (void)lock_byte(m_fd.get(), F_RDLCK, kHomeByte);
  m_exclusive = false;
}

bool HomeLock::try_exclusive() {
  // A refused change leaves the shared lock as it was.
  m_exclusive = lock_byte(m_fd.get(), F_WRLCK, kHomeByte) == 0;
  return m_exclusive;
}

Result<bool> HomeLock::claim_session(std::string_view session) {
  int err = lock_byte(m_fd.get(), F_WRLCK, session_byte(session));
  if (err == EAGAIN)
    return false;
  if (err != 0)
    return fail("cannot claim the session's run: " + std::string(std::strerror(err)),
                ErrorKind::Io);
  return true;
}

void HomeLock::release_session(std::string_view session) {
  (void)lock_byte(m_fd.get(), F_UNLCK, session_byte(session));
}

Result<SettingsLock> SettingsLock::acquire(const std::filesystem::path& data_home) {
  auto system_error = [](int err) {
    return fail(std::strerror(err), err == ENOENT ? ErrorKind::NotFound : ErrorKind::Io);
  };
  UniqueFd fd(::open(data_home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid())
    return system_error(errno);
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR)
      return system_error(errno);
  }
  return SettingsLock(std::move(fd));
}

}  // namespace brenvik::daemon
