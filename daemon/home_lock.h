#pragma once

// What one process holds of a data home that other processes on the same data home must see:
// the home itself, shared for the process's life, and the runs of the sessions it runs. Both are
// locks of the kernel on the file `brenvik.lock` in the data home, so they end with the process,
// however it ends, and nothing stale is ever left to clean up.
//
//   auto lock = TRY(HomeLock::acquire(data_home));
//   if (lock->exclusive()) {      // no other process: calls left executing are over
//     ... sweep ...
//     lock->share();
//   }
//   if (TRY(lock->claim_session(id))) { ... run ...; lock->release_session(id); }
//
// The locks belong to the HomeLock (open file description locks), not to the process: a second
// HomeLock of the same process counts as another process. Callers keep one session's claim and
// release on one thread at a time (the session server's `running` set sees to it).

#include <chrono>
#include <filesystem>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace brenvik::daemon {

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

  // Claims the run of a session across processes: false when another holder of the data home
  // has it. Never waits.
  Result<bool> claim_session(std::string_view session);
  // Ends this holder's claim of the session's run.
  void release_session(std::string_view session);
  // Whether another holder of the data home runs the session now (a failed look counts as no).
  bool claimed_elsewhere(std::string_view session) const;

 private:
  explicit HomeLock(UniqueFd fd) : m_fd(std::move(fd)) {}

  UniqueFd m_fd;
  bool m_exclusive = false;
};

}  // namespace brenvik::daemon
