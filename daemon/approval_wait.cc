#include <set>
#include <utility>

#include "base/id.h"
#include "daemon/notices.h"
#include "daemon/session_server.h"
#include "store/approvals.h"

namespace brenvik::daemon {

std::pair<uint64_t, OneShotReceiver<bool>> SessionServer::put_waiter(
    const std::string& request_hash) {
  auto [sender, receiver] = make_oneshot<bool>();
  std::optional<WaiterEntry> replaced;  // dropped after unlocking: its wait ends then
  uint64_t token = 0;
  {
    MutexLock lock(m_waiters_mutex);
    token = ++m_next_waiter_token;
    auto it = m_waiters.find(request_hash);
    if (it == m_waiters.end()) {
      m_waiters.emplace(request_hash, WaiterEntry{token, std::move(sender)});
    } else {
      replaced = std::move(it->second);
      it->second = WaiterEntry{token, std::move(sender)};
    }
  }
  return {token, std::move(receiver)};
}

void SessionServer::drop_waiter(const std::string& request_hash, uint64_t token) {
  std::optional<WaiterEntry> dropped;
  MutexLock lock(m_waiters_mutex);
  auto it = m_waiters.find(request_hash);
  if (it != m_waiters.end() && it->second.token == token) {
    dropped = std::move(it->second);
    m_waiters.erase(it);
  }
}

std::optional<SessionServer::WaiterEntry> SessionServer::take_waiter(
    const std::string& request_hash) {
  MutexLock lock(m_waiters_mutex);
  auto it = m_waiters.find(request_hash);
  if (it == m_waiters.end())
    return std::nullopt;
  WaiterEntry entry = std::move(it->second);
  m_waiters.erase(it);
  return entry;
}

agent::ApprovalOutcome ServerWaiter::wait(const Approval& approval, std::stop_token stop) {
  SessionServer& server = m_server;
  auto [token, settled] = server.put_waiter(approval.request_hash);
  struct Leave {
    SessionServer& server;
    const std::string& hash;
    uint64_t token;
    bool left = false;
    void now() {
      if (!left)
        server.drop_waiter(hash, token);
      left = true;
    }
    ~Leave() { now(); }
  } leave{server, approval.request_hash, token};

  // Settled in the store just before the entry was put: nothing would signal it any more.
  auto stored = get_approval(server.m_store, approval.request_hash);
  if (stored && stored->state != "pending")
    return agent::NoLongerPending{};

  server.send_notice(approval_notice(approval));
  for (;;) {
    OneShotResult<bool> got = settled.recv(stop, kApprovalRecheck);
    if (got.status == OneShotStatus::Value)
      return agent::NoLongerPending{};
    if (got.status == OneShotStatus::Closed)
      return agent::Ended{};  // a newer wait for the same request took the entry
    if (stop.stop_requested())
      return agent::Ended{};
    auto again = get_approval(server.m_store, approval.request_hash);
    if (!again)
      continue;  // read again next round
    if (again->state != "pending")
      return agent::NoLongerPending{};
    // Judged by the expiry this wait was given, not the row read back.
    if (now_ms() > approval.expires_at) {
      // A decision recorded in time but after the read above would find no entry once it is
      // gone: read once more after leaving.
      leave.now();
      auto last = get_approval(server.m_store, approval.request_hash);
      if (last && last->state != "pending")
        return agent::NoLongerPending{};
      return agent::Ended{};
    }
  }
}

JsonValue DecisionEntered::to_value() const {
  JsonValue reply = {{"recorded", true}};
  if (deferred)
    reply["deferred"] = *deferred;
  return reply;
}

Result<DecisionEntered> SessionServer::decide(const SignedDecision& decision) {
  auto request = get_approval(m_store, decision.request_hash);
  if (!request)
    return tl::unexpected(request.error());
  auto recorded = decide_approval(m_store, decision);
  if (!recorded) {
    // Too late: said plainly, since nothing the person can do brings the action back.
    if (recorded.error().is(ErrorKind::InvalidState)) {
      auto stored = get_approval(m_store, decision.request_hash);
      if (stored && (stored->state == kApprovalExpired ||
                     (stored->state == "pending" && now_ms() > stored->expires_at)))
        return fail(std::string(kDecisionTooLate), ErrorKind::InvalidState);
    }
    return tl::unexpected(recorded.error());
  }
  if (std::optional<WaiterEntry> entry = take_waiter(decision.request_hash))
    if (entry->settled.send(true))
      return DecisionEntered{};
  // No run waits for it: the session's run starts again and finds the decision stored. A run
  // already going meets it by itself. One that cannot start now finds it later: the decision is
  // recorded, so this is no failure.
  auto launched = launch_run(request->session_id, std::nullopt);
  if (!launched)
    return DecisionEntered{launched.error().message()};
  return DecisionEntered{};
}

Result<size_t> SessionServer::resume_waiting_sessions() {
  // An expired request waits for nobody: the start ended its run (cut_off_runs.h), or the
  // person's next message settles it.
  auto pending = approvals_to_decide(m_store, now_ms());
  if (!pending)
    return tl::unexpected(pending.error());
  // A call the person approved is carried out as a pending one is waited for again.
  auto approved = approved_calls_not_started(m_store);
  if (!approved)
    return tl::unexpected(approved.error());
  std::set<std::string> sessions;
  for (const std::vector<Approval>* requests : {&*pending, &*approved})
    for (const Approval& approval : *requests)
      sessions.insert(approval.session_id);
  for (const std::string& session : sessions) {
    // A busy session or a provider that cannot be built: the next one is tried.
    (void)launch_run(session, std::nullopt, Only::Waiting);
  }
  return sessions.size();
}

}  // namespace brenvik::daemon
