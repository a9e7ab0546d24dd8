#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

#include "base/id.h"
#include "base/utf8.h"
#include "core/agent/run.h"
#include "daemon/notices.h"
#include "daemon/schedule_title.h"
#include "daemon/session_server.h"
#include "ledger/risk.h"
#include "store/approvals.h"
#include "store/ledger_reads.h"
#include "store/schedules.h"
#include "store/sessions.h"

namespace brenvik::daemon {

std::string scheduled_title(std::string_view prompt) {
  return "scheduled: " + std::string(cut_scalars(prompt, kScheduledTitleChars));
}

void SessionServer::tell_unstarted_run(const std::string& session, const std::string& message,
                                       const Error& error) {
  if (auto first = agent::record_unstarted_run(m_store, session, message, error))
    announce_from(session, *first);
  send_notice(run_notice(session, tl::unexpected(error)));
}

Result<size_t> SessionServer::run_due_schedules() {
  const int64_t now = now_ms();
  auto pending = pending_approvals(m_store);
  if (!pending)
    return tl::unexpected(pending.error());
  std::set<std::string> waiting;
  for (const Approval& approval : *pending)
    waiting.insert(approval.session_id);
  auto schedules = list_schedules(m_store);
  if (!schedules)
    return tl::unexpected(schedules.error());

  size_t fired = 0;
  for (const Schedule& schedule : *schedules) {
    if (schedule.next_at > now)
      continue;
    if (schedule.session_id &&
        (is_session_running(*schedule.session_id) || waiting.contains(*schedule.session_id)))
      continue;
    auto defaults = m_host->session_defaults();
    if (!defaults)
      continue;  // no model yet: due again next tick
    // Another process on the same data home may have fired it since the list was read.
    auto session = fire_schedule(m_store, schedule, scheduled_title(schedule.prompt), kModeAsk,
                                 defaults->provider, defaults->model);
    if (!session)
      return tl::unexpected(session.error());
    if (!*session)
      continue;
    // The firing is recorded: its session tells why it did not run, and the tick goes on.
    if (auto started = start_run((*session)->id, schedule.prompt); !started)
      tell_unstarted_run((*session)->id, schedule.prompt, started.error());
    ++fired;
  }
  return fired;
}

void SessionServer::run_scheduler(std::chrono::milliseconds interval) {
  {
    MutexLock lock(m_scheduler_mutex);
    if (m_scheduler_started)
      return;
    m_scheduler_started = true;
  }
  std::stop_token stop = m_shutdown.get_token();
  try {
    own_thread([this, interval, stop] { scheduler_loop(interval, stop); });
  } catch (const std::exception&) {
    // No thread: no ticks, as after a failed start of any background task.
  }
}

void SessionServer::scheduler_loop(std::chrono::milliseconds interval, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  for (;;) {
    {
      std::unique_lock lock(mutex);
      // Only the stop ends this wait early; the interval counts from the end of the last tick.
      wake.wait_for(lock, stop, interval, [] { return false; });
    }
    if (stop.stop_requested())
      return;
    (void)run_due_schedules();
  }
}

}  // namespace brenvik::daemon
