#pragma once

// The install lock of the data home's `tools` folder: one process at a time installs the graph
// tool into it, and every other process sees that an install runs. An open file description lock
// of the kernel on `tools/install.lock`, so it ends with its holder however that ends (the
// install's child processes never inherit it), and nothing stale is left to clean up. On a local
// file system only, like the data home's other locks (daemon/home_lock.h).
//
//   auto lock = TRY(InstallLock::acquire(tools, stop, wait));  // waits while another installs
//   ... install, unless the other one's install is there now ...
//
//   if (InstallLock::held_elsewhere(tools)) ... another process installs ...

#include <chrono>
#include <filesystem>
#include <stop_token>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace brenvik::app {

inline constexpr std::string_view kInstallLockFile = "install.lock";

class InstallLock {
 public:
  // Creates the folder and the lock file (owner-only, never through a link) and takes the lock,
  // waiting while another holds it, at most `wait` and only until `stop`. Fails with "cannot lock
  // {file}: {why}": the system's text (kind Io), "another process keeps it locked" (TimedOut),
  // or "stopped" (Cancelled).
  static Result<InstallLock> acquire(const std::filesystem::path& tools, std::stop_token stop,
                                     std::chrono::milliseconds wait);

  // Whether another holder has the lock now. Never waits and creates nothing; a look that fails
  // counts as no.
  static bool held_elsewhere(const std::filesystem::path& tools);

  InstallLock(InstallLock&&) noexcept = default;
  InstallLock& operator=(InstallLock&&) noexcept = default;

 private:
  explicit InstallLock(UniqueFd fd) : m_fd(std::move(fd)) {}
  UniqueFd m_fd;  // closing it releases the lock
};

}  // namespace brenvik::app
