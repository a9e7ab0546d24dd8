#pragma once

// Wakes a waiting thread when any process opens the data home's lock file, as every process on
// the data home does first (daemon/home_lock.h), so that a process alone on its data home can
// sleep until another one comes instead of looking for one now and then.
//
//   LockOpens opens(data_home);   // before the first look for other holders
//   if (opens.wait(timeout, stop)) ... someone opened it since the last wait ...
//
// Through inotify. Where none is to be had (the kernel's watches used up, the file gone) a wait
// only ends when its time is up, so the caller then waits for a shorter time.

#include <chrono>
#include <filesystem>
#include <stop_token>

#include "base/unique_fd.h"

namespace brenvik::daemon {

class LockOpens {
 public:
  explicit LockOpens(const std::filesystem::path& data_home);

  // Whether opens wake a wait.
  bool watching() const { return m_inotify.valid(); }

  // Waits until the lock file is opened (an open since the last wait counts), `timeout` passes or
  // stop is requested; true when it was opened.
  bool wait(std::chrono::milliseconds timeout, std::stop_token stop);

 private:
  // Reads every queued event; true when one is an open.
  bool drain();

  UniqueFd m_inotify;
  UniqueFd m_wake;  // an eventfd that a stop request writes to, to end a wait at once
};

}  // namespace brenvik::daemon
