#pragma once

// Runs that the application's close cut off: begun and never ended, in a session that no process
// runs and that waits for nothing (no request that can still be decided, no call the person
// approved left to carry out). Nothing would ever go on with them, so a start ends each one as cut
// off, and the session's plan, whether it runs and its transcript agree. What they recorded stays:
// a message they never answered is in the conversation the model sees with the person's next
// message, or at a resume.
//
//   auto lock = TRY(HomeLock::acquire(data_home));
//   ... sweep when alone, lock->share() ...
//   (void)end_cut_off_runs(store, *lock);

#include <string>
#include <vector>

#include "base/result.h"
#include "daemon/home_lock.h"
#include "store/ledger_reads.h"
#include "store/store.h"

namespace brenvik::daemon {

// Ends, with kind::kRunEnded {"outcome", "run"}, the runs without an end of every session that
// `lock` can claim (no other process runs it): each run the session went on without
// (agent::kRunSuperseded), and its latest one (agent::kRunCutOff) when, once claimed, it waits
// for nothing. The session's calls still
// recorded as executing are interrupted first, as a run's start does. With `settle_expired` (at a
// start), a session whose pending requests have all expired waits for nothing either: their calls
// are refused (refuse_expired_call) and its latest run ends with plans::kRunExpired. Every claim is
// given back. The sessions whose runs it ended, in the order their runs began; fails with the
// store's error when the runs cannot be read, and skips a session whose look or end fails.
Result<std::vector<std::string>> end_cut_off_runs(Store& store, HomeLock& lock,
                                                  bool settle_expired = true);

// The same for one session that the caller has claimed, given its runs without an end (all of one
// session, as runs_without_end gives them): whether it ended any.
Result<bool> end_cut_off_runs_of(Store& store, const std::vector<UnendedRun>& runs,
                                 bool settle_expired);

}  // namespace brenvik::daemon
