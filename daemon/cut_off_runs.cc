#include "daemon/cut_off_runs.h"

#include <algorithm>

#include "base/json_members.h"
#include "core/agent/run.h"
#include "daemon/leftovers.h"
#include "ledger/event_kinds.h"
#include "store/append.h"
#include "store/approvals.h"
#include "store/ledger_reads.h"
#include "store/tool_calls.h"

namespace brenvik::daemon {

namespace {

// With the session claimed: ends its run when nothing waits in it; whether it did.
Result<bool> end_if_cut_off(Store& store, const std::string& session) {
  // Nobody runs the session: a call still executing was left by a process that is gone.
  std::vector<std::string> interrupted = TRY(interrupt_session_calls(store, session));
  remove_interrupted_writes(store, interrupted);
  // A run that paused for a decision, or whose approved call is still to be carried out, is taken
  // up again (at this start, at a decision or a resume).
  if (!TRY(approved_calls_not_started(store, session)).empty())
    return false;
  std::vector<Approval> pending = TRY(pending_approvals(store));
  if (std::any_of(pending.begin(), pending.end(),
                  [&](const Approval& approval) { return approval.session_id == session; }))
    return false;
  std::vector<StoredEvent> open = TRY(open_run_starts(store, session));
  if (open.empty())
    return false;
  std::optional<std::string> run = optional_string_member(open.back().data, "run");
  if (!run)
    return false;  // no run id to end it under
  TRY(append_event(store, session, kind::kRunEnded, "system",
                   {{"outcome", agent::kRunCutOff}, {"run", *run}}));
  return true;
}

}  // namespace

Result<std::vector<std::string>> end_cut_off_runs(Store& store, HomeLock& lock) {
  std::vector<std::string> ended;
  for (const StoredEvent& start : TRY(open_run_starts(store))) {
    const std::string& session = *start.session;
    auto claimed = lock.claim_session(session);
    if (!claimed || !*claimed)
      continue;  // another process runs it, or the claim cannot be looked at
    auto done = end_if_cut_off(store, session);
    lock.release_session(session);
    if (done && *done)
      ended.push_back(session);
  }
  return ended;
}

}  // namespace brenvik::daemon
