#include "daemon/foreign_events.h"

#include <utility>
#include <vector>

#include "core/agent/run.h"
#include "daemon/notices.h"
#include "ledger/approval.h"
#include "ledger/event_kinds.h"
#include "store/approvals.h"

namespace brenvik::daemon {

ForeignEvents::ForeignEvents(Store store, const HomeLock& claims, RunningHere running_here,
                             Send send, EndLetGo end_let_go)
    : m_store(std::move(store)),
      m_claims(claims),
      m_running_here(std::move(running_here)),
      m_send(std::move(send)),
      m_end_let_go(std::move(end_let_go)) {}

void ForeignEvents::start() {
  // The watch is the store handle's: another owner of the handle may have ended it.
  if (m_watching && ledger_watch(m_store))
    return;
  if (!watch_ledger(m_store))
    return;
  m_watching = true;
  // Runs another process began before: those that wait for a decision are followed from now on,
  // so that their pause is told.
  for (auto requests : {pending_approvals(m_store), approved_calls_not_started(m_store)})
    if (requests)
      for (const Approval& approval : *requests)
        if (m_claims.claimed_elsewhere(approval.session_id))
          m_runs.insert(approval.session_id);
}

void ForeignEvents::stop() {
  if (m_watching)
    unwatch_ledger(m_store);
  m_watching = false;
  m_runs.clear();
}

std::vector<std::string> ForeignEvents::look() {
  if (!m_watching || !ledger_watch(m_store)) {
    m_watching = false;
    start();
    return {};
  }
  ++m_looks;
  // Claims first: a run records its end before it lets its session go, so the end of a session
  // found let go here is among the events read next, if it recorded one.
  std::set<std::string> let_go;
  for (const std::string& session : m_runs)
    if (!m_claims.claimed_elsewhere(session))
      let_go.insert(session);
  auto events = foreign_appends(m_store);
  if (!events)
    return {};
  for (const StoredEvent& event : *events)
    announce(event, let_go);
  // No other process on the data home any more: none runs a session it was followed in, whether
  // this look read events of it or not, so each is let go now, not at the next look, which a
  // process left alone makes only after a long sleep.
  if (!m_runs.empty() && !m_claims.others_hold_home())
    let_go.insert(m_runs.begin(), m_runs.end());
  for (const std::string& session : let_go) {
    m_runs.erase(session);
    if (m_running_here(session))
      continue;
    if (m_end_let_go && m_end_let_go(session))
      continue;
    // A run of this process may have taken the session up meanwhile and ended, recording its
    // end and telling it itself: only a run left open has paused.
    auto open = session_run_open(m_store, session);
    if (!open || *open)
      m_send(run_notice(session, agent::RunOutcome::Waiting));
  }
  return {let_go.begin(), let_go.end()};
}

void ForeignEvents::announce(const StoredEvent& event, std::set<std::string>& let_go) {
  if (!event.session)
    return;  // only a run's events are announced, and a run's belong to its session
  const std::string& session = *event.session;
  m_send(make_ledger_notice(m_store, event));
  if (event.kind == kind::kApprovalRequested)
    announce_approval(event);
  if (event.kind == kind::kRunEnded) {
    m_runs.erase(session);
    let_go.erase(session);
    if (std::optional<Result<agent::RunOutcome>> outcome = agent::recorded_outcome(event.data))
      m_send(run_notice(session, *outcome));
    return;
  }
  // Recorded after the claims were read: whether it still runs is seen at the next look.
  let_go.erase(session);
  // A run begun before this process listened is followed from its next event on, and from a
  // request or a decision even when its process was gone by this look: a call approved there is
  // then taken up here.
  if (event.kind == kind::kRunStarted || event.kind == kind::kApprovalRequested ||
      event.kind == kind::kApprovalDecided || m_claims.claimed_elsewhere(session))
    m_runs.insert(session);
}

void ForeignEvents::announce_approval(const StoredEvent& event) {
  auto request = ApprovalRequest::from_value(event.data);
  if (!request)
    return;
  auto approval = get_approval(m_store, hash_approval_request(*request));
  // Decided or gone meanwhile: no sheet to show.
  if (approval && approval->state == "pending")
    m_send(approval_notice(*approval));
}

}  // namespace brenvik::daemon
