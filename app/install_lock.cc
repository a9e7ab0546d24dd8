/*
 * Serialises graph tool installs across processes with an open file description lock on a file in
 * the tools folder. acquire retries a non-blocking lock every 100 ms until it succeeds, the stop
 * token fires or the wait runs out. held_elsewhere only asks the kernel whether a conflicting lock
 * exists.
 */
#include "app/install_lock.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "daemon/home_lock.h"

namespace brenvik::app {
namespace {

constexpr std::chrono::milliseconds kRetry{100};

// acquire and held_elsewhere both use this same range, the byte at offset 0, so the probe tests
// exactly the lock acquire takes.
struct flock whole_file(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  return lock;
}

}  // namespace

Result<InstallLock> InstallLock::acquire(const std::filesystem::path& tools, std::stop_token stop,
                                         std::chrono::milliseconds wait) {
  const std::filesystem::path file = tools / kInstallLockFile;
  const std::string cannot = "cannot lock " + file.string() + ": ";
  std::error_code ec;
  std::filesystem::create_directories(tools, ec);
  if (ec)
    return fail(cannot + ec.message(), ErrorKind::Io);
  UniqueFd fd = TRY(daemon::open_lock_file(file));
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    struct flock lock = whole_file(F_WRLCK);
    if (::fcntl(fd.get(), F_OFD_SETLK, &lock) == 0)
      return InstallLock(std::move(fd));
    // An interrupted call is retried at once, before the stop and deadline checks.
    if (errno == EINTR)
      continue;
    if (errno != EAGAIN && errno != EACCES)
      return fail(cannot + std::strerror(errno), ErrorKind::Io);
    if (stop.stop_requested())
      return fail(cannot + "stopped", ErrorKind::Cancelled);
    if (std::chrono::steady_clock::now() > deadline)
      return fail(cannot + "another process keeps it locked", ErrorKind::TimedOut);
    std::this_thread::sleep_for(kRetry);
  }
}

// Opens a description of its own, so a lock taken by acquire in this same process also reads as
// held.
bool InstallLock::held_elsewhere(const std::filesystem::path& tools) {
  const std::filesystem::path file = tools / kInstallLockFile;
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid())
    return false;
  struct flock probe = whole_file(F_WRLCK);
  if (::fcntl(fd.get(), F_OFD_GETLK, &probe) != 0)
    return false;
  return probe.l_type != F_UNLCK;
}

}  // namespace brenvik::app
