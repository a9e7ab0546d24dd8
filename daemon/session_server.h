#pragma once

// The one object of a process that owns session runs: at most one run per session at a time,
// each on a thread the server owns; the waits for approval decisions and the decisions that end
// them; the schedule tick; and the broadcast of notices to the front end and to phones.
//
//   auto server = TRY(SessionServer::create(store, data_home, host));
//   BroadcastReceiver<std::string> notices = server->subscribe();
//   TRY(server->start_run(session_id, "hello"));   // returns once "hello" is recorded
//   ... notices.recv(): "ledger" and "partial" notices, then {"event":"run",…}
//   TRY(server->decide(signed_decision));           // returns once the decision is recorded
//
// Nothing stops the server from outside: its destructor raises `shutdown`, which every run and
// wait watches (a waiting run then ends "Waiting"), joins every thread the server owns, then
// stops the MCP servers that runs started. Those are kept per session from one run to the next
// (started once the run's message is recorded, never before a run needs them), so only the
// first run of a session waits for them.
// While anything listens, what other processes on the data home record is announced too
// (daemon/foreign_events.h), so that every window and phone follows every process's runs; a
// session whose run such a process gave up with a call the person approved not carried out (the
// process was killed) is taken up here, and the undos such a process cut off are settled once
// this one is left alone. The ledger is looked at only while another process holds the data home
// (or has just opened its lock file); a process alone sleeps until one comes.
// A run whose end the store could not record (its disk full) ends all the same: its "run" notice
// carries the store's error, and the server keeps the end, failed with that error, to record it
// every kEndRetry, before the session's next run and when the server goes; a start ends what is
// still left as cut off.
// Locks: `running`, `waiters` and `ends` each guard only their own collection, held for one
// insert, lookup or removal, never while the store, the host, the broadcast or another lock is
// used.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>

#include "base/broadcast.h"
#include "base/mutex.h"
#include "base/oneshot.h"
#include "base/result.h"
#include "base/task_group.h"
#include "core/agent/agent.h"
#include "core/agent/run.h"
#include "core/mcp/kept_mcp_servers.h"
#include "core/tools/undo.h"
#include "daemon/agent_host.h"
#include "daemon/foreign_events.h"
#include "daemon/home_lock.h"
#include "daemon/noise_keys.h"
#include "ledger/approval.h"
#include "store/store.h"

namespace brenvik::daemon {

inline constexpr size_t kNoticeCapacity = 1024;
inline constexpr std::string_view kSessionBusy = "this session is busy";
// The answer to a decision on a request that expired before it came.
inline constexpr std::string_view kDecisionTooLate =
    "this approval request expired before your decision; the action was not carried out";
// How often a wait reads its request again, to see it settled elsewhere or expired.
inline constexpr std::chrono::milliseconds kApprovalRecheck{500};
inline constexpr std::chrono::seconds kScheduleInterval{20};
// How often ends that the store could not record are tried again.
inline constexpr std::chrono::milliseconds kEndRetry{1000};
// How many sessions keep their MCP servers between runs; beyond that, the servers of the session
// that ran least recently (and runs no more) are stopped, to be started again by its next run.
inline constexpr size_t kKeptMcpSessions = 16;
// How long a launch waits, at most, while a settle holds the session: kSettleWaits times
// kSettleWait.
inline constexpr std::chrono::milliseconds kSettleWait{5};
inline constexpr int kSettleWaits = 2000;

class SessionServer;

// What `decide` did once the decision is recorded.
struct DecisionEntered {
  // Why the session's run cannot start now, when it cannot: the decision stands all the same,
  // and the session's next run acts on it (at the next start, in another process on the data
  // home, at a resume or before the next message).
  std::optional<std::string> deferred;

  // The reply of the `decide` methods: {"recorded": true}, and "deferred" with the reason when
  // there is one.
  JsonValue to_value() const;
};

// The approval waiter of every run. Ends with NoLongerPending once the request is settled in
// the store (by `decide` or any other writer), Ended when it expires, when a newer wait for the
// same request replaces this one, or on a stop. Never fails.
class ServerWaiter final : public agent::ApprovalWaiter {
 public:
  explicit ServerWaiter(SessionServer& server) : m_server(server) {}
  agent::ApprovalOutcome wait(const Approval& approval, std::stop_token stop) override;

 private:
  SessionServer& m_server;
};

class SessionServer {
 public:
  // Loads (or makes and stores) the Noise key pair; a stored pair that does not read leaves the
  // server without one (only phones are refused). The server keeps `home_lock` (without one it
  // takes its own, shared) for its life: through it, other processes on the data home see which
  // sessions run here. Fails with the store's error reading the key pair, or the lock's.
  static Result<std::unique_ptr<SessionServer>> create(Store store, std::filesystem::path data_home,
                                                       std::shared_ptr<AgentHost> host,
                                                       std::unique_ptr<HomeLock> home_lock = {});
  // Raises `shutdown` and joins every run, the scheduler and anything else the server started.
  ~SessionServer();
  SessionServer(const SessionServer&) = delete;
  SessionServer& operator=(const SessionServer&) = delete;

  // This computer's Noise key pair, or the error of a stored pair that does not read.
  const Result<NoiseKeyPair>& noise_keys() const { return m_noise_keys; }
  Store& store() { return m_store; }
  const std::filesystem::path& data_home() const { return m_data_home; }
  AgentHost& host() { return *m_host; }
  std::stop_token shutdown_token() const { return m_shutdown.get_token(); }

  // Starts the session's run on a thread of its own: with a message, that message is recorded
  // (with the run's beginning) before this returns; without, the session goes on where it
  // stopped. Fails, marking nothing, with the store's error for an unknown session, the host's
  // error for the provider or the prices, or "this session is busy", also when another process
  // on the data home runs it, or the store's error recording the end of the session's last run
  // that it kept unrecorded; a message also fails, unrecorded, with the refusal
  // agent::kActionsWaiting or the store's error recording it. The run's own end, failed or not,
  // comes as the "run" notice, sent once the session is idle again. A run first interrupts the
  // session's calls still recorded as executing: nobody runs them any more.
  Result<void> start_run(const std::string& session, std::optional<std::string> message);

  // Whether a run of the session goes on, here or in another process on the same data home.
  bool is_session_running(const std::string& session) const;

  // A receiver of every notice sent from now on (compact JSON text, keys sorted), those that tell
  // what other processes on the data home record from now on included.
  BroadcastReceiver<std::string> subscribe();
  // Sends a notice to every receiver; dropped when there is none.
  void send_notice(const JsonValue& notice);

  // Enters a decision: reads the request (its not-found error), records the decision (the
  // store's refusal fails the call, waking and starting nothing; a request past its expiry fails
  // with kDecisionTooLate), then ends the run's wait for
  // it, or, with no wait, starts the session's run again ("this session is busy" then counts as
  // success: that run meets the decision). Once the decision is recorded nothing fails: a run
  // that cannot start now is told as `deferred`. Returns once the decision is recorded.
  Result<DecisionEntered> decide(const SignedDecision& decision);

  // Undoes the call's file write (tools::undo_tool_call) and announces, as "ledger" notices, the
  // undos recorded on its way that an earlier try of this process or a process gone left
  // unrecorded. A call refused as being undone while no other process holds the data home has
  // the note that refuses it settled first (another process left it, or a settle passed it over),
  // and is tried again. An undo whose record the store refused is recorded, and announced, once
  // the store takes it: every kEndRetry, and at the call's next undo.
  Result<std::string> undo(const std::string& call_id, bool force);

  // Starts a run of every session that has a request that can still be decided or a call whose
  // request the person approved that no run carried out; failures of single sessions are
  // skipped. The number of distinct sessions tried.
  Result<size_t> resume_waiting_sessions();

  // One schedule tick: fires each due schedule whose last session neither runs nor has a pending
  // request. A fired schedule whose run cannot start has that failure recorded in its session
  // (the message, and its run ended with the error) and the tick goes on. The number fired.
  Result<size_t> run_due_schedules();

  // Starts the scheduler thread: a tick one interval after this call, then one interval after
  // the end of each tick, until `shutdown`. Later calls do nothing.
  void run_scheduler(std::chrono::milliseconds interval = kScheduleInterval);

  // The number of entries in `waiters`.
  size_t waiter_count() const;

  // The number of sessions whose MCP servers are kept.
  size_t kept_mcp_sessions() const;
  // How many looks at what other processes recorded read the ledger, for tests.
  size_t foreign_looks() const;
  // How long the look at other processes sleeps while this process is alone on the data home
  // and an open of the lock file would wake it: kForeignAlone unless a test sets it.
  void set_alone_look(std::chrono::milliseconds interval);
  // Keeps the MCP server of that name for no session any more: each stops now, or when the run
  // that holds it ends. For a server whose entry was removed or changed.
  void forget_mcp_server(const std::string& name);

 private:
  friend class ServerWaiter;
  friend class RunEnd;

  struct WaiterEntry {
    uint64_t token = 0;  // which wait put it
    OneShotSender<bool> settled;
  };
  struct KeptEntry {
    std::shared_ptr<KeptMcpServers> servers;  // held by a run only while it connects
    uint64_t used = 0;                        // when a run last asked for it
  };
  enum class Launch { Started, Busy };

  SessionServer(Store store, std::filesystem::path data_home, std::shared_ptr<AgentHost> host,
                Result<NoiseKeyPair> keys, std::unique_ptr<HomeLock> home_lock);

  // When a run without a message may start; checked once the session is claimed, since another
  // process may have settled it meanwhile.
  enum class Only {
    Always,
    Waiting,   // an approval pending, a call the person approved not started, or a run not ended
    Approved,  // a call the person approved not started
  };
  Result<Launch> launch_run(const std::string& session, std::optional<std::string> message,
                            Only only = Only::Always);
  // With the session claimed: interrupts the calls of the session's last answer still recorded
  // as executing (nobody runs them any more), records the message as the run's beginning and only
  // then starts its thread, which builds the agent. A run that cannot be set up keeps the message
  // as a run that failed at once; a message refused or not recorded fails, leaving the session
  // idle.
  Result<Launch> launch_message_run(const std::string& session,
                                    std::shared_ptr<providers::Provider> provider,
                                    pricing::PriceTable prices, const std::string& text);
  // The agent of a claimed session's run with its hooks, once every call of the session still
  // recorded as executing is interrupted (nobody runs them any more) and what the writes among
  // them left is removed.
  Result<std::shared_ptr<agent::Agent>> make_run_agent(
      const std::string& session, std::shared_ptr<providers::Provider> provider,
      pricing::PriceTable prices);
  // Closes the run of a recorded message that could not go on as failed with the error, and
  // announces what was recorded with the message. The error its "run" notice tells: the store's,
  // when the end is kept unrecorded.
  Error end_recorded_run(const std::string& session, const agent::RecordedMessage& message,
                         const Error& error);
  // The outcome a run's notice tells once its agent is done: the store's error, with the end
  // kept, when the agent could not record it.
  Result<agent::RunOutcome> kept_outcome(const std::string& session, agent::Agent& agent,
                                         Result<agent::RunOutcome> outcome);
  // Keeps the end of the session's run that the store could not record, starting the thread that
  // tries the kept ends again unless it runs.
  void keep_end(const std::string& session, agent::UnrecordedEnd end);
  // Records the kept ends and this process's unrecorded undos every kEndRetry until none is left
  // or `stop`.
  void retry_kept_ends(std::stop_token stop);
  // Starts retry_kept_ends unless it runs.
  void start_retries();
  // Sends the "ledger" notice of each undo a settle recorded.
  void announce_undos(const tools::UndoSettle& settled);
  // With the session claimed: records its kept end while that run is the session's open one, and
  // else drops it (another process ended the run or began one since); fails with the store's
  // error, keeping it.
  Result<void> record_kept_end(const std::string& session);
  // Records the kept end of each session it can claim.
  void record_kept_ends();
  // The thread of a run without a message.
  void run_task(const std::string& session, std::shared_ptr<providers::Provider> provider,
                pricing::PriceTable prices);
  // The session is idle again, here and for the other processes; no notice.
  void release_run(const std::string& session);
  void end_run(const std::string& session, const Result<agent::RunOutcome>& outcome);
  // Sends the "ledger" notice of each of the session's events from seq `first` on.
  void announce_from(const std::string& session, uint64_t first);
  // The session's kept servers, made when missing.
  std::shared_ptr<KeptMcpServers> kept_mcp(const std::string& session);
  // Starts a thread the server owns, joining those that have ended; false once shutting down.
  bool own_thread(std::function<void()> body);

  // Puts a new entry for the hash, replacing (and so ending) an older wait's; its token.
  std::pair<uint64_t, OneShotReceiver<bool>> put_waiter(const std::string& request_hash);
  // Removes the hash's entry if it is still the one with this token.
  void drop_waiter(const std::string& request_hash, uint64_t token);
  std::optional<WaiterEntry> take_waiter(const std::string& request_hash);

  void scheduler_loop(std::chrono::milliseconds interval, std::stop_token stop);
  // Looks at what other processes recorded while anything listens: every kForeignLook while
  // another process holds the data home, else once it opens the lock file. Takes up a session
  // whose run another process left with a call the person approved not carried out; once the
  // others are gone, settles what they left (settle_left_alone).
  void foreign_loop(std::stop_token stop);
  // A session another process let go without ending its run: once claimed, its runs that nobody
  // goes on with are ended as a start would (cut_off_runs.h), their events and a "run" notice
  // told. Whether it ended any; false while this process runs it.
  bool end_let_go_runs(const std::string& session);
  // Holds the session in `running` for a settle of what another run or process left (a launch
  // meanwhile waits for it rather than calling the session busy); false while it runs or is held.
  bool hold_to_settle(const std::string& session);
  void end_settle(const std::string& session);
  // Once no other process holds the data home: holds it alone without waiting (else does nothing)
  // and settles the undos that processes now gone cut off (tools::settle_cut_off_undos), as a
  // start alone would, then shares it again; with `runs_too` (another process was seen since this
  // one started), then ends the runs they left that nobody goes on with (end_let_go_runs).
  // False when it left something to settle (it could not hold the data home alone, an undo
  // here worked on a noted call, or the store failed): the look tries again soon.
  bool settle_left_alone(bool runs_too);
  // Records in the session a run with the message that failed to start, with its notices.
  void tell_unstarted_run(const std::string& session, const std::string& message,
                          const Error& error);

  Store m_store;
  const std::filesystem::path m_data_home;
  const std::shared_ptr<AgentHost> m_host;
  const Result<NoiseKeyPair> m_noise_keys;
  // Claims of session runs across processes; each taken and given back under `running`'s rule.
  const std::unique_ptr<HomeLock> m_home_lock;
  // Whether another process held the data home when this server was made.
  const bool m_others_at_start;

  mutable Mutex m_waiters_mutex;
  std::map<std::string, WaiterEntry> m_waiters GUARDED_BY(m_waiters_mutex);
  uint64_t m_next_waiter_token GUARDED_BY(m_waiters_mutex) = 0;

  mutable Mutex m_running_mutex;
  std::set<std::string> m_running GUARDED_BY(m_running_mutex);
  // Those of `running` held by a settle, for milliseconds.
  std::set<std::string> m_settling GUARDED_BY(m_running_mutex);

  // The ends the store could not record, by session (a session has one run open at most).
  mutable Mutex m_ends_mutex;
  std::map<std::string, agent::UnrecordedEnd> m_kept_ends GUARDED_BY(m_ends_mutex);
  bool m_retrying_ends GUARDED_BY(m_ends_mutex) = false;

  Broadcast<std::string> m_notices{kNoticeCapacity};
  std::stop_source m_shutdown;

  mutable Mutex m_mcp_mutex;
  std::map<std::string, KeptEntry> m_kept_mcp GUARDED_BY(m_mcp_mutex);
  uint64_t m_mcp_uses GUARDED_BY(m_mcp_mutex) = 0;

  // Held for a whole look (the store, `running` and the broadcast are used under it); never
  // taken while another lock of the server is held.
  mutable Mutex m_foreign_mutex;
  ForeignEvents m_foreign GUARDED_BY(m_foreign_mutex);
  bool m_foreign_started GUARDED_BY(m_foreign_mutex) = false;
  std::chrono::milliseconds m_alone_look GUARDED_BY(m_foreign_mutex) = kForeignAlone;

  // The runs, the schedule tick and the look at other processes; each watches m_shutdown.
  TaskGroup m_tasks;
  Mutex m_scheduler_mutex;
  bool m_scheduler_started GUARDED_BY(m_scheduler_mutex) = false;
};

}  // namespace brenvik::daemon
