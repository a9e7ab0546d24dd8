#include "daemon/cut_off_runs.h"

#include <algorithm>
#include <map>

#include "base/id.h"
#include "core/agent/run.h"
#include "core/plans/plans.h"
#include "daemon/leftovers.h"
#include "ledger/event_kinds.h"
#include "store/append.h"
#include "store/approvals.h"
#include "store/tool_calls.h"

namespace brenvik::daemon {

Result<bool> end_cut_off_runs_of(Store& store, const std::vector<UnendedRun>& runs,
                                 bool settle_expired) {
  if (runs.empty())
    return false;
  const std::string& session = runs.front().session;
  // Nobody runs the session: a call still executing was left by a process that is gone.
  std::vector<std::string> interrupted = TRY(interrupt_session_calls(store, session));
  remove_interrupted_writes(store, interrupted);
  // A run another began since went on without it; the latest may still wait for something.
  std::vector<std::string> ended;
  std::optional<std::string> latest;
  for (const UnendedRun& run : runs) {
    if (run.superseded)
      ended.push_back(run.run);
    else
      latest = run.run;
  }
  const int64_t now = now_ms();
  std::vector<Approval> expired;
  // A run that paused for a decision, or whose approved call is still to be carried out, is taken
  // up again (at this start, at a decision or a resume).
  if (latest && TRY(approved_calls_not_started(store, session)).empty()) {
    std::vector<Approval> pending = TRY(pending_approvals(store, session));
    bool asks = std::any_of(pending.begin(), pending.end(),
                            [&](const Approval& approval) { return now <= approval.expires_at; });
    // Requests nobody can decide any more: their calls are refused, as the person's next message
    // would, rather than taken up without the person asking.
    if (!asks && (pending.empty() || settle_expired)) {
      expired = std::move(pending);
      ended.push_back(*latest);
    }
  }
  if (ended.empty())
    return false;
  TRY(store.write([&](StoreTransaction& tx) -> Result<void> {
    for (const Approval& approval : expired)
      TRY(refuse_expired_call(tx, approval.call_id, now));
    for (const std::string& run : ended) {
      std::string_view outcome = run != latest      ? agent::kRunSuperseded
                                 : !expired.empty() ? plans::kRunExpired
                                                    : agent::kRunCutOff;
      TRY(append_in_transaction(tx, session, kind::kRunEnded, "system",
                                {{"outcome", outcome}, {"run", run}}));
    }
    return {};
  }));
  return true;
}

Result<std::vector<std::string>> end_cut_off_runs(Store& store, HomeLock& lock,
                                                  bool settle_expired) {
  // Each session's unended runs, sessions in the order their first such run began.
  std::vector<std::string> order;
  std::map<std::string, std::vector<UnendedRun>> by_session;
  for (UnendedRun& run : TRY(runs_without_end(store))) {
    auto& runs = by_session[run.session];
    if (runs.empty())
      order.push_back(run.session);
    runs.push_back(std::move(run));
  }
  std::vector<std::string> ended;
  for (const std::string& session : order) {
    auto claimed = lock.claim_session(session);
    if (!claimed || !*claimed)
      continue;  // another process runs it, or the claim cannot be looked at
    auto done = end_cut_off_runs_of(store, by_session[session], settle_expired);
    lock.release_session(session);
    if (done && *done)
      ended.push_back(session);
  }
  return ended;
}

}  // namespace brenvik::daemon
