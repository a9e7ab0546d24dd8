#include "daemon/session_server.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "base/json_members.h"
#include "core/agent/run.h"
#include "core/agent/run_guard.h"
#include "core/mcp/mcp_connections.h"
#include "core/tools/undo.h"
#include "daemon/cut_off_runs.h"
#include "daemon/leftovers.h"
#include "daemon/lock_opens.h"
#include "daemon/notices.h"
#include "store/approvals.h"
#include "store/foreign_appends.h"
#include "store/ledger_reads.h"
#include "store/sessions.h"
#include "store/tool_calls.h"

namespace brenvik::daemon {

// Ends a run on every path out of its thread: the session leaves `running`, then the "run"
// notice goes out. Until told otherwise the run counts as failed.
class RunEnd {
 public:
  RunEnd(SessionServer& server, std::string session)
      : m_server(server),
        m_session(std::move(session)),
        m_outcome(tl::unexpected(agent::internal_failure("the run ended without an outcome"))) {}
  ~RunEnd() { m_server.end_run(m_session, m_outcome); }
  RunEnd(const RunEnd&) = delete;
  RunEnd& operator=(const RunEnd&) = delete;

  void set(Result<agent::RunOutcome> outcome) { m_outcome = std::move(outcome); }

 private:
  SessionServer& m_server;
  std::string m_session;
  Result<agent::RunOutcome> m_outcome;
};

namespace {

Result<bool> has_approved_calls(Store& store, const std::string& session) {
  return !TRY(approved_calls_not_started(store, session)).empty();
}

Result<bool> still_waiting(Store& store, const std::string& session) {
  return TRY(session_run_open(store, session)) || TRY(has_approved_calls(store, session)) ||
         !TRY(pending_approvals(store, session)).empty();
}

}  // namespace

Result<std::unique_ptr<SessionServer>> SessionServer::create(Store store,
                                                             std::filesystem::path data_home,
                                                             std::shared_ptr<AgentHost> host,
                                                             std::unique_ptr<HomeLock> home_lock) {
  Result<NoiseKeyPair> keys = load_noise_keys(store);
  // A damaged stored key stops the phones only; the store failing stops everything.
  if (!keys && !keys.error().is(ErrorKind::InvalidInput))
    return tl::unexpected(keys.error());
  if (!home_lock) {
    home_lock = TRY(HomeLock::acquire(data_home));
    home_lock->share();
  }
  return std::unique_ptr<SessionServer>(new SessionServer(std::move(store), std::move(data_home),
                                                          std::move(host), std::move(keys),
                                                          std::move(home_lock)));
}

SessionServer::SessionServer(Store store, std::filesystem::path data_home,
                             std::shared_ptr<AgentHost> host, Result<NoiseKeyPair> keys,
                             std::unique_ptr<HomeLock> home_lock)
    : m_store(std::move(store)),
      m_data_home(std::move(data_home)),
      m_host(std::move(host)),
      m_noise_keys(std::move(keys)),
      m_home_lock(std::move(home_lock)),
      m_others_at_start(!m_home_lock || m_home_lock->others_hold_home()),
      m_foreign(
          m_store, *m_home_lock,
          [this](const std::string& session) {
            MutexLock lock(m_running_mutex);
            return m_running.contains(session);
          },
          [this](const JsonValue& notice) { send_notice(notice); },
          [this](const std::string& session) { return end_let_go_runs(session); }) {}

SessionServer::~SessionServer() {
  m_shutdown.request_stop();
  // Refuses the threads a run would still start (the scheduler starting runs), then joins all.
  m_tasks.close();
  // A last chance for the ends the store could not record, before a start ends them as cut off.
  record_kept_ends();
  // No run is left: every MCP server started for one stops here.
  std::map<std::string, KeptEntry> kept;
  {
    MutexLock lock(m_mcp_mutex);
    kept.swap(m_kept_mcp);
  }
}

bool SessionServer::is_session_running(const std::string& session) const {
  {
    MutexLock lock(m_running_mutex);
    // A settle holds it for a moment, and runs nothing.
    if (m_running.contains(session) && !m_settling.contains(session))
      return true;
  }
  // A second window on the same data home may be running it.
  return m_home_lock && m_home_lock->claimed_elsewhere(session);
}

size_t SessionServer::waiter_count() const {
  MutexLock lock(m_waiters_mutex);
  return m_waiters.size();
}

size_t SessionServer::kept_mcp_sessions() const {
  MutexLock lock(m_mcp_mutex);
  return m_kept_mcp.size();
}

void SessionServer::forget_mcp_server(const std::string& name) {
  std::vector<std::shared_ptr<KeptMcpServers>> all;
  {
    MutexLock lock(m_mcp_mutex);
    for (const auto& [session, entry] : m_kept_mcp)
      all.push_back(entry.servers);
  }
  // Outside the lock: a server that stops is waited for.
  for (const auto& kept : all)
    kept->forget(name);
}

std::shared_ptr<KeptMcpServers> SessionServer::kept_mcp(const std::string& session) {
  std::shared_ptr<KeptMcpServers> dropped;  // stopped once the lock is let go
  MutexLock lock(m_mcp_mutex);
  auto [at, made] = m_kept_mcp.try_emplace(session);
  at->second.used = ++m_mcp_uses;
  if (made) {
    at->second.servers = std::make_shared<KeptMcpServers>();
    // Copies are made only under this lock, so a count of one means that no run (and no forget)
    // holds it.
    auto oldest = m_kept_mcp.end();
    for (auto it = m_kept_mcp.begin(); it != m_kept_mcp.end(); ++it)
      if (it != at && it->second.servers.use_count() == 1 &&
          (oldest == m_kept_mcp.end() || it->second.used < oldest->second.used))
        oldest = it;
    if (m_kept_mcp.size() > kKeptMcpSessions && oldest != m_kept_mcp.end()) {
      dropped = std::move(oldest->second.servers);
      m_kept_mcp.erase(oldest);
    }
  }
  return at->second.servers;
}

BroadcastReceiver<std::string> SessionServer::subscribe() {
  BroadcastReceiver<std::string> receiver = m_notices.subscribe();
  MutexLock lock(m_foreign_mutex);
  // What other processes record from now on reaches this receiver too; when nothing listened
  // before it, nothing recorded meanwhile.
  if (m_notices.receivers() == 1)
    m_foreign.stop();
  m_foreign.start();
  if (!m_foreign_started) {
    m_foreign_started = true;
    try {
      own_thread([this] { foreign_loop(m_shutdown.get_token()); });
    } catch (const std::exception&) {
      // No thread: only this process's own notices, as before any listener.
    }
  }
  return receiver;
}

size_t SessionServer::foreign_looks() const {
  MutexLock lock(m_foreign_mutex);
  return m_foreign.looks();
}

void SessionServer::set_alone_look(std::chrono::milliseconds interval) {
  MutexLock lock(m_foreign_mutex);
  m_alone_look = interval;
}

void SessionServer::foreign_loop(std::stop_token stop) {
  // Made before the first look for other holders, so that no process that comes later is missed.
  LockOpens opens(m_data_home);
  std::mutex mutex;
  std::condition_variable_any wake;
  // One that opened the lock file just before may not hold the data home yet.
  auto opened_until = std::chrono::steady_clock::now() + kForeignOpened;
  // So that a process that started beside others, gone before this first look, settles too.
  bool had_others = true;
  // Runs: a start alone ended those left before it, so only others seen since count.
  bool others_seen = m_others_at_start;
  for (;;) {
    // Read before the look: whatever a process recorded before it let the data home go is then
    // among what the look reads.
    bool others = !m_home_lock || m_home_lock->others_hold_home();
    std::vector<std::string> let_go;
    std::chrono::milliseconds alone = kForeignAlone;
    {
      MutexLock lock(m_foreign_mutex);
      alone = m_alone_look;
      // Nobody listens: nothing is read, and a later listener hears only what comes after it.
      if (m_notices.receivers() == 0)
        m_foreign.stop();
      else
        let_go = m_foreign.look();
    }
    // The person's approval is not lost with the process that was to carry the call out.
    for (const std::string& session : let_go) {
      auto approved = has_approved_calls(m_store, session);
      if (approved && *approved)
        (void)launch_run(session, std::nullopt, Only::Approved);
    }
    // Left alone: what the others cut off is settled here, as a start alone would. What could not
    // be settled yet keeps the look going, to settle it at the next.
    bool unsettled = false;
    if (had_others && !others)
      unsettled = !settle_left_alone(others_seen);
    had_others = others || unsettled;
    others_seen = others || (unsettled && others_seen);
    if (others || unsettled || std::chrono::steady_clock::now() < opened_until) {
      std::unique_lock lock(mutex);
      wake.wait_for(lock, stop, kForeignLook, [] { return false; });
    } else if (opens.wait(opens.watching() ? alone : kForeignAloneUnwatched, stop)) {
      opened_until = std::chrono::steady_clock::now() + kForeignOpened;
      // Another process came, even if its whole life falls between two looks: once it is gone,
      // what it cut off is settled.
      had_others = true;
      others_seen = true;
    }
    if (stop.stop_requested())
      return;
  }
}

bool SessionServer::hold_to_settle(const std::string& session) {
  MutexLock lock(m_running_mutex);
  if (!m_running.insert(session).second)
    return false;
  m_settling.insert(session);
  return true;
}

void SessionServer::end_settle(const std::string& session) {
  MutexLock lock(m_running_mutex);
  m_settling.erase(session);
  m_running.erase(session);
}

bool SessionServer::end_let_go_runs(const std::string& session) {
  {
    // A run of this process whose end the store refused: its own end is recorded, not this one.
    MutexLock lock(m_ends_mutex);
    if (m_kept_ends.contains(session))
      return false;
  }
  if (!hold_to_settle(session))
    return false;
  bool ended = false;
  auto claimed = m_home_lock->claim_session(session);
  if (claimed && *claimed) {
    auto head = ledger_head(m_store);
    auto runs = runs_without_end(m_store, session);
    if (head && runs) {
      // A run that waits for a decision, even one past its expiry, is the person's to settle:
      // another window may show it paused.
      auto done = end_cut_off_runs_of(m_store, *runs, /*settle_expired=*/false);
      ended = done && *done;
      if (ended)
        announce_from(session, head->seq + 1);
    }
    m_home_lock->release_session(session);
  }
  end_settle(session);
  if (ended)
    send_notice(run_notice(session, tl::unexpected(Error(std::string(agent::kRunCutOffText)))));
  return ended;
}

bool SessionServer::settle_left_alone(bool runs_too) {
  // Alone for the few milliseconds it takes, as a start's sweep is: a process starting meanwhile
  // waits. One that has just come keeps the home shared, and the look tries again once this
  // process is alone.
  if (!m_home_lock->try_exclusive())
    return false;
  tools::UndoSettle undos = tools::settle_cut_off_undos(m_store);
  m_home_lock->share();
  announce_undos(undos);
  // Runs the others left that no look here followed (begun before anything listened here, and
  // quiet since) end as they would at a start.
  if (runs_too) {
    if (auto runs = runs_without_end(m_store)) {
      std::set<std::string> sessions;
      for (const UnendedRun& run : *runs)
        sessions.insert(run.session);
      for (const std::string& session : sessions)
        end_let_go_runs(session);
    }
  }
  return !undos.left;
}

void SessionServer::announce_undos(const tools::UndoSettle& settled) {
  for (const tools::SettledUndo& undo : settled.recorded) {
    auto events = events_since(m_store, undo.session, undo.seq - 1);
    if (events && !events->empty() && events->front().seq == undo.seq)
      send_notice(make_ledger_notice(m_store, events->front()));
  }
}

Result<std::string> SessionServer::undo(const std::string& call_id, bool force) {
  if (tools::own_undos_unrecorded())
    announce_undos(tools::settle_own_undos(m_store));
  auto done = tools::undo_tool_call(m_store, m_data_home, call_id, force);
  // Refused for a note that no undo here works on: left by a process gone, or passed over by a
  // settle while an undo here held it. Settled while this process holds the data home alone.
  if (!done && done.error().is(ErrorKind::InvalidState) && m_home_lock->try_exclusive()) {
    tools::UndoSettle undos = tools::settle_cut_off_undos(m_store);
    m_home_lock->share();
    announce_undos(undos);
    done = tools::undo_tool_call(m_store, m_data_home, call_id, force);
  }
  if (tools::own_undos_unrecorded())
    start_retries();
  return done;
}

void SessionServer::send_notice(const JsonValue& notice) {
  // Nobody subscribed: the notice is lost, which is no error.
  (void)m_notices.send(to_json_text(notice));
}

Result<void> SessionServer::start_run(const std::string& session,
                                      std::optional<std::string> message) {
  Launch launched = TRY(launch_run(session, std::move(message)));
  if (launched == Launch::Busy)
    return fail(std::string(kSessionBusy));
  return {};
}

Result<SessionServer::Launch> SessionServer::launch_run(const std::string& session,
                                                        std::optional<std::string> message,
                                                        Only only) {
  auto row = get_session(m_store, session);
  if (!row)
    return tl::unexpected(row.error());
  auto provider = TRY(m_host->provider_for_session(*row));
  auto prices = TRY(m_host->prices());
  for (int waits = 0;; ++waits) {
    {
      MutexLock lock(m_running_mutex);
      if (m_running.insert(session).second)
        break;
      // Held for the moment a settle takes, not by a run: waited for rather than called busy.
      if (!m_settling.contains(session) || waits >= kSettleWaits)
        return Launch::Busy;
    }
    std::this_thread::sleep_for(kSettleWait);
  }
  // Idle here; another process on the data home may still run it.
  auto claimed = m_home_lock->claim_session(session);
  if (!claimed || !*claimed) {
    MutexLock lock(m_running_mutex);
    m_running.erase(session);
    if (!claimed)
      return tl::unexpected(claimed.error());
    return Launch::Busy;
  }
  if (only != Only::Always) {
    auto waiting = only == Only::Waiting ? still_waiting(m_store, session)
                                         : has_approved_calls(m_store, session);
    if (!waiting || !*waiting) {
      m_home_lock->release_session(session);
      MutexLock lock(m_running_mutex);
      m_running.erase(session);
      if (!waiting)
        return tl::unexpected(waiting.error());
      return Launch::Busy;
    }
  }
  // The session's last run ends before another begins.
  if (auto recorded = record_kept_end(session); !recorded) {
    release_run(session);
    return tl::unexpected(recorded.error());
  }
  if (message)
    return launch_message_run(session, std::move(provider), std::move(prices), *message);
  bool started = false;
  std::string why = "the server is shutting down";
  try {
    started = own_thread(
        [this, session, provider = std::move(provider), prices = std::move(prices)]() mutable {
          run_task(session, std::move(provider), std::move(prices));
        });
  } catch (const std::exception& e) {
    why = e.what();
  }
  if (!started) {
    Error error("cannot start the run: " + why);
    end_run(session, tl::unexpected(error));
    return tl::unexpected(error);
  }
  return Launch::Started;
}

Result<SessionServer::Launch> SessionServer::launch_message_run(
    const std::string& session, std::shared_ptr<providers::Provider> provider,
    pricing::PriceTable prices, const std::string& text) {
  // Nothing is answered before the message is in the record: killed from then on, the process
  // leaves it there with its run open. The next start carries out first a call the person approved
  // in it, then answers; else it ends the run as cut off (cut_off_runs.h), and the model sees the
  // message with the person's next one. Only what that record needs comes first, read from the
  // session's last answer; the run builds its agent and reads the session's history once the
  // answer is out. The session is claimed: a call of that answer still executing was left by a
  // process or a run that is gone.
  std::vector<std::string> open;
  if (auto calls = agent::open_tool_calls(m_store, session))
    for (const ToolUsePart& use : *calls)
      open.push_back(use.id);
  auto interrupted = interrupt_session_calls(m_store, session, open);
  if (!interrupted) {
    // The run cannot be set up: the message is kept as a run that failed at once.
    if (auto first = agent::record_unstarted_run(m_store, session, text, interrupted.error())) {
      announce_from(session, *first);
      end_run(session, tl::unexpected(interrupted.error()));
      return Launch::Started;
    }
    release_run(session);
    return tl::unexpected(interrupted.error());
  }
  remove_interrupted_writes(m_store, *interrupted);
  auto recorded = agent::record_user_message(m_store, m_data_home, session, text);
  if (!recorded) {
    // Nothing recorded (refused, or the store failed): the caller keeps the text.
    release_run(session);
    return tl::unexpected(recorded.error());
  }
  bool started = false;
  std::string why = "the server is shutting down";
  try {
    started = own_thread([this, session, provider = std::move(provider), prices = std::move(prices),
                          message = *recorded]() mutable {
      RunEnd end(*this, session);
      try {
        // Any other call of the session still executing is over too (none should be, as only
        // the last answer's calls can run, but its answer may have been removed meanwhile).
        auto made = make_run_agent(session, std::move(provider), std::move(prices));
        if (!made) {
          end.set(tl::unexpected(end_recorded_run(session, message, made.error())));
          return;
        }
        end.set(kept_outcome(
            session, **made,
            agent::run_recorded_message(**made, session, message, m_shutdown.get_token())));
      } catch (const std::exception& e) {
        end.set(tl::unexpected(agent::internal_failure(e.what())));
      } catch (...) {
        end.set(tl::unexpected(agent::internal_failure("an unknown exception")));
      }
    });
  } catch (const std::exception& e) {
    why = e.what();
  }
  if (!started)
    end_run(session, tl::unexpected(end_recorded_run(session, *recorded,
                                                     Error("cannot start the run: " + why))));
  return Launch::Started;
}

Error SessionServer::end_recorded_run(const std::string& session,
                                      const agent::RecordedMessage& message, const Error& error) {
  Error told = error;
  if (auto ended = agent::end_failed_run(m_store, session, message.run, error); !ended) {
    told = ended.error();
    keep_end(session, agent::UnrecordedEnd{message.run, ended.error()});
  }
  announce_from(session, message.before + 1);
  return told;
}

Result<agent::RunOutcome> SessionServer::kept_outcome(const std::string& session,
                                                      agent::Agent& agent,
                                                      Result<agent::RunOutcome> outcome) {
  if (!agent.unrecorded_end)
    return outcome;
  // The ledger holds the run open: the window is told why, rather than the run's own outcome.
  Error error = agent.unrecorded_end->error;
  keep_end(session, std::move(*agent.unrecorded_end));
  agent.unrecorded_end.reset();
  return tl::unexpected(std::move(error));
}

void SessionServer::keep_end(const std::string& session, agent::UnrecordedEnd end) {
  {
    MutexLock lock(m_ends_mutex);
    m_kept_ends.insert_or_assign(session, std::move(end));
  }
  start_retries();
}

void SessionServer::start_retries() {
  {
    MutexLock lock(m_ends_mutex);
    if (m_retrying_ends)
      return;
    m_retrying_ends = true;
  }
  bool started = false;
  try {
    started = own_thread([this] { retry_kept_ends(m_shutdown.get_token()); });
  } catch (const std::exception&) {
    // No thread: the session's next run, the call's next undo or the server's end records it.
  }
  if (!started) {
    MutexLock lock(m_ends_mutex);
    m_retrying_ends = false;
  }
}

void SessionServer::retry_kept_ends(std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  for (;;) {
    {
      std::unique_lock lock(mutex);
      wake.wait_for(lock, stop, kEndRetry, [] { return false; });
    }
    if (!stop.stop_requested()) {
      record_kept_ends();
      if (tools::own_undos_unrecorded())
        announce_undos(tools::settle_own_undos(m_store));
    }
    // Checked under the lock that start_retries takes: anything kept from now on starts a new
    // retry.
    MutexLock lock(m_ends_mutex);
    if ((m_kept_ends.empty() && !tools::own_undos_unrecorded()) || stop.stop_requested()) {
      m_retrying_ends = false;
      return;
    }
  }
}

Result<void> SessionServer::record_kept_end(const std::string& session) {
  std::optional<agent::UnrecordedEnd> end;
  {
    MutexLock lock(m_ends_mutex);
    if (auto found = m_kept_ends.find(session); found != m_kept_ends.end())
      end = found->second;
  }
  if (!end)
    return {};
  std::vector<UnendedRun> open = TRY(runs_without_end(m_store, session));
  if (std::any_of(open.begin(), open.end(),
                  [&](const UnendedRun& unended) { return unended.run == end->run; })) {
    AppendedEvent ended = TRY(agent::end_failed_run(m_store, session, end->run, end->error));
    announce_from(session, ended.seq);
  }
  MutexLock lock(m_ends_mutex);
  m_kept_ends.erase(session);
  return {};
}

void SessionServer::record_kept_ends() {
  std::vector<std::string> sessions;
  {
    MutexLock lock(m_ends_mutex);
    for (const auto& [session, end] : m_kept_ends)
      sessions.push_back(session);
  }
  for (const std::string& session : sessions) {
    if (!hold_to_settle(session))
      continue;  // a run starting here records it first
    auto claimed = m_home_lock->claim_session(session);
    if (claimed && *claimed) {
      (void)record_kept_end(session);
      m_home_lock->release_session(session);
    }
    end_settle(session);
  }
}

void SessionServer::release_run(const std::string& session) {
  m_home_lock->release_session(session);
  MutexLock lock(m_running_mutex);
  m_running.erase(session);
}

void SessionServer::announce_from(const std::string& session, uint64_t first) {
  if (auto events = events_since(m_store, session, first - 1))
    for (const StoredEvent& event : *events)
      send_notice(make_ledger_notice(m_store, event));
}

bool SessionServer::own_thread(std::function<void()> body) {
  if (m_shutdown.stop_requested())
    return false;
  return m_tasks.start([body = std::move(body)](std::stop_token) { body(); });
}

Result<std::shared_ptr<agent::Agent>> SessionServer::make_run_agent(
    const std::string& session, std::shared_ptr<providers::Provider> provider,
    pricing::PriceTable prices) {
  // The run is claimed: a call still executing was left by a process or a run that is gone.
  std::vector<std::string> interrupted = TRY(interrupt_session_calls(m_store, session));
  remove_interrupted_writes(m_store, interrupted);
  std::shared_ptr<agent::Agent> agent = TRY(agent::Agent::make(
      m_store, std::move(provider), std::make_shared<ServerWaiter>(*this), m_data_home));
  agent->prices = std::move(prices);
  agent->on_event = [this, store = m_store](const StoredEvent& event) mutable {
    // The run hands over every new event of its session; one that another process recorded
    // (a decision entered there) is announced by the look at other processes, once.
    if (appended_here(store, event.seq))
      send_notice(make_ledger_notice(store, event));
  };
  agent->on_partial = [this](const std::string& id, std::string_view fragment) {
    send_notice(partial_notice(id, fragment));
  };
  // Started once the message is recorded, and kept for the session's next run.
  agent->start_mcp = [this, session](std::stop_token stop) {
    return kept_mcp(session)->connect([this] { return m_host->mcp_servers(); }, stop,
                                      m_host->mcp_client_options());
  };
  return agent;
}

void SessionServer::run_task(const std::string& session,
                             std::shared_ptr<providers::Provider> provider,
                             pricing::PriceTable prices) {
  RunEnd end(*this, session);
  try {
    auto made = make_run_agent(session, std::move(provider), std::move(prices));
    if (!made) {
      end.set(tl::unexpected(made.error()));
      return;
    }
    end.set(
        kept_outcome(session, **made, agent::run_session(**made, session, m_shutdown.get_token())));
  } catch (const std::exception& e) {
    end.set(tl::unexpected(agent::internal_failure(e.what())));
  } catch (...) {
    end.set(tl::unexpected(agent::internal_failure("an unknown exception")));
  }
}

void SessionServer::end_run(const std::string& session, const Result<agent::RunOutcome>& outcome) {
  release_run(session);
  send_notice(run_notice(session, outcome));
}

}  // namespace brenvik::daemon
