#pragma once

// The two locks of a data home, which every process on it shares. Both are locks of the kernel,
// so they end with their holder however it ends, and nothing stale is ever left to clean up.
//
// - The settings lock (SettingsLock, `flock` on the data home folder itself) guards each
//   read-change-write of the settings files `config.json` and `secrets.json`, and the creation
//   and adoption of the device key, so that no writer loses another's change. Its holders
//   replace files under a fixed temporary name (the file's name and ".tmp"), which the lock
//   keeps to one writer at a time.
// - The home lock (HomeLock, open file description byte locks on `brenvik.lock`) guards what
//   one process holds of the data home that the others must see: byte 0 stands for the home,
//   exclusive while one process starts alone and sweeps what earlier processes left behind (or,
//   left alone later, settles what a process that went left), else shared for the process's
//   life; every other byte for the run of one session.
//
// Both hold on a local file system only: on a network file system a process on another
// computer may not see them.
//
//   auto lock = TRY(HomeLock::acquire(data_home));
//   if (lock->exclusive()) {      // no other process: calls left executing are over
//     ... sweep ...
//     lock->share();
//   }
//   if (TRY(lock->claim_session(id))) { ... run ...; lock->release_session(id); }
//
//   SettingsLock settings = TRY(SettingsLock::acquire(data_home));
//   ... read config.json, change it, replace it ...
//
// The home lock's locks belong to the HomeLock (open file description locks), not to the
// process: a second HomeLock of the same process counts as another process. Callers keep one
// session's claim and release on one thread at a time (the session server's `running` set sees
// to it). A SettingsLock likewise excludes every other SettingsLock, of this process or another.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace brenvik::daemon {

// Opens (creating it owner-only) a lock file that is a regular file and never a link; fails with
// "cannot lock {file}: {why}" (kind Io).
Result<UniqueFd> open_lock_file(const std::filesystem::path& file);

inline constexpr std::string_view kHomeLockFile = "brenvik.lock";
// How long a starting process waits while another sweeps; a sweep takes milliseconds.
inline constexpr std::chrono::seconds kHomeLockWait{30};

class HomeLock {
 public:
  // Opens (creating it owner-only, never through a link) the lock file of the data home and holds
  // the home: exclusively when no other process holds it, else shared, waiting up to
  // kHomeLockWait while another holds it exclusively. Fails with "cannot lock {file}: {reason}".
  static Result<std::unique_ptr<HomeLock>> acquire(const std::filesystem::path& data_home);

  HomeLock(const HomeLock&) = delete;
  HomeLock& operator=(const HomeLock&) = delete;

  // Whether this holds the home alone; only until share().
  bool exclusive() const { return m_exclusive; }
  // From exclusive to shared in one step, so no other process takes it alone in between.
  void share();
  // From shared to exclusive in one step, without waiting: false (still shared) while another
  // holder holds the home.
  bool try_exclusive();

  // Claims the run of a session across processes: false when another holder of the data home
  // has it. Never waits.
  Result<bool> claim_session(std::string_view session);
  // Ends this holder's claim of the session's run.
  void release_session(std::string_view session);
  // Whether another holder of the data home runs the session now (a failed look counts as no).
  bool claimed_elsewhere(std::string_view session) const;
  // Whether another holder (another process, or another HomeLock) holds the data home now; a
  // failed look counts as yes.
  bool others_hold_home() const;

 private:
  explicit HomeLock(UniqueFd fd) : m_fd(std::move(fd)) {}

  UniqueFd m_fd;
  bool m_exclusive = false;
};

// The settings lock of one data home, held from construction until destruction. acquire waits
// while another holds it; it fails with the system's text ("No such file or directory", kind
// NotFound, when the data home is missing; others kind Io).
class SettingsLock {
 public:
  static Result<SettingsLock> acquire(const std::filesystem::path& data_home);
  SettingsLock(SettingsLock&& other) noexcept = default;
  SettingsLock& operator=(SettingsLock&&) = delete;

 private:
  explicit SettingsLock(UniqueFd fd) : m_fd(std::move(fd)) {}
  UniqueFd m_fd;  // closing it releases the lock
};

}  // namespace brenvik::daemon
