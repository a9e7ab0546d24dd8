#pragma once

// Runs that the application's close cut off: begun and never ended, in a session that no process
// runs and that waits for nothing (no request pending, no call the person approved left to carry
// out). Nothing would ever go on with them, so a start ends each one as cut off, and the session's
// plan, whether it runs and its transcript agree. What they recorded stays: a message they never
// answered is in the conversation the model sees with the person's next message, or at a resume.
//
//   auto lock = TRY(HomeLock::acquire(data_home));
//   ... sweep when alone, lock->share() ...
//   (void)end_cut_off_runs(store, *lock);

#include <string>
#include <vector>

#include "base/result.h"
#include "daemon/home_lock.h"
#include "store/store.h"

namespace brenvik::daemon {

// Ends, with kind::kRunEnded {"outcome": agent::kRunCutOff, "run"}, the open run of every session
// that `lock` can claim (no other process runs it) and that, once claimed, waits for nothing; the
// session's calls still recorded as executing are interrupted first, as a run's start does. Every
// claim is given back. The sessions whose run it ended, in the order their runs began; fails with
// the store's error when the open runs cannot be read, and skips a session whose look or end fails.
Result<std::vector<std::string>> end_cut_off_runs(Store& store, HomeLock& lock);

}  // namespace brenvik::daemon
