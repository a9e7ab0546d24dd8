#pragma once

// The core of the running application: the store, the session server and the state of the
// background work, built once around a data home and an EventSink, and the entry point of every
// local request.
//
//   auto api = TRY(create_local_api(data_home, sink));   // opens the store; starts nothing
//   api->handle("status", JsonValue(), [](Result<JsonValue> reply) { ... });
//
// Requests run on a bounded pool of threads, so a request that waits (the network, a child
// process) holds up no other; replies come back in completion order. A request that finds the
// pool's queue full is answered "busy" at once, never run on the caller's thread (the window's
// main thread). The first request, whatever its method, starts the background work once
// (start_background_tasks) before it is answered.
// Destroying the LocalApi
// answers the requests already accepted, then stops the background work and joins every thread
// it started.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/background_jobs.h"
#include "app/event_sink.h"
#include "app/uv_presence.h"
#include "base/broadcast.h"
#include "base/json_writer.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/task_group.h"
#include "base/work_queue.h"
#include "core/mcp/mcp_client.h"
#include "daemon/phone_server.h"
#include "daemon/session_server.h"
#include "store/store.h"

namespace brenvik::app {

inline constexpr unsigned kRequestThreads = 32;
// Requests beyond this many waiting for a thread are answered kBusy.
inline constexpr size_t kQueuedRequests = 1024;
inline constexpr std::string_view kBusy = "busy: too many requests at once; try again";

// What start-up may change for tests and the harness; the program uses the defaults.
struct LocalApiOptions {
  uint64_t mock_pause_ms = 35;
  std::chrono::milliseconds schedule_tick{20'000};
  // Where the first request starts the phone listener, and device.pair's default.
  uint16_t phone_port = 7311;
  // Where the Anthropic key checks go; unset: the public Anthropic API. Tests point it at a
  // stand-in on this computer.
  std::optional<std::string> anthropic_api;
  // The threads that run requests, and how many requests may wait for one.
  unsigned request_threads = kRequestThreads;
  size_t queued_requests = kQueuedRequests;
  // How long a session run's request to an MCP server may take.
  std::chrono::milliseconds mcp_answer_limit = McpClientOptions{}.answer_limit;
  // How long the look at other processes on the data home sleeps while none is there.
  std::chrono::milliseconds alone_look = daemon::kForeignAlone;
};

class LocalApi {
 public:
  using Reply = std::function<void(Result<JsonValue>)>;

  LocalApi(std::filesystem::path data_home, Store store, EventSink sink,
           std::unique_ptr<daemon::SessionServer> server, LocalApiOptions options);
  ~LocalApi();
  LocalApi(const LocalApi&) = delete;
  LocalApi& operator=(const LocalApi&) = delete;

  // Runs the request on the pool; `reply` gets its outcome on a pool thread, or kBusy at once on
  // the caller's thread when the pool's queue is full.
  void handle(std::string method, JsonValue params, Reply reply);

  const std::filesystem::path& data_home() const { return m_data_home; }
  Store& store() { return m_store; }
  const EventSink& sink() const { return m_sink; }
  daemon::SessionServer& server() { return *m_server; }
  const LocalApiOptions& options() const { return m_options; }

  // Set by the first request only (an atomic exchange); true when it was already set.
  bool mark_started() { return m_started.exchange(true); }

  // Starts a thread that the LocalApi owns and joins when it is destroyed; `body` watches the
  // stop token. Threads whose body has returned are joined by the next start. False (nothing
  // started) once the LocalApi is being destroyed.
  bool start_task(std::function<void(std::stop_token)> body);
  // The task threads kept, ended or not.
  size_t kept_tasks();

  // The state of the graph install, the map builds and the skill jobs; their threads are the
  // tasks above.
  BackgroundJobs& jobs() { return m_jobs; }
  // Whether `uv` answers, for the graph tool's status and install.
  UvPresence& uv() { return m_uv; }

  // The port the phone listener listens on; unset while it does not.
  std::optional<uint16_t> listening_port() EXCLUDES(m_port_mutex);
  void set_listening_port(std::optional<uint16_t> port) EXCLUDES(m_port_mutex);
  // Why the phone listener last failed to start; unset once it starts, or when it never failed.
  std::optional<std::string> listening_error() EXCLUDES(m_port_mutex);
  void set_listening_error(std::optional<std::string> error) EXCLUDES(m_port_mutex);
  // Keeps the phone accept loop until the LocalApi is destroyed. Loops that ended for good and
  // serve no phone any more are let go here. False (the loop destroyed) once stopping.
  bool keep_phone_loop(std::unique_ptr<daemon::PhoneAcceptLoop> loop) EXCLUDES(m_phone_mutex);

 private:
  const std::filesystem::path m_data_home;
  Store m_store;
  const EventSink m_sink;
  std::unique_ptr<daemon::SessionServer> m_server;
  const LocalApiOptions m_options;
  std::atomic<bool> m_started{false};

  // The jobs' state outlives their threads: the destructor joins the tasks first.
  BackgroundJobs m_jobs;
  UvPresence m_uv;

  // Serialises binding the phone listener, so that two callers never both bind.
  Mutex m_phone_bind_mutex;
  friend Result<uint16_t> start_phone_listener(LocalApi& api, uint16_t port);

  Mutex m_port_mutex;
  std::optional<uint16_t> m_listening_port GUARDED_BY(m_port_mutex);
  std::optional<std::string> m_listening_error GUARDED_BY(m_port_mutex);

  // The threads of the background work, each watching the group's stop.
  TaskGroup m_tasks;
  Mutex m_phone_mutex;
  bool m_stopping GUARDED_BY(m_phone_mutex) = false;
  std::vector<std::unique_ptr<daemon::PhoneAcceptLoop>> m_phone_loops GUARDED_BY(m_phone_mutex);

  // Last, so that it is destroyed first: queued requests run while everything else still lives.
  std::once_flag m_requests_made;
  std::unique_ptr<WorkQueue> m_requests;
};

// Opens the store with the device key, holds the data home for the process's life and, when no
// other process holds it, marks tool calls that an earlier process left executing as interrupted
// (removing what their writes left); builds the agent host and the session server. Starts nothing:
// no thread runs and no port is open until the first request. A brenvik.db that SQLite finds to be
// no database, or damaged, fails in words that name it (database_file_error).
Result<std::shared_ptr<LocalApi>> create_local_api(const std::filesystem::path& data_home,
                                                   EventSink sink, LocalApiOptions options = {});

// The one-time start, run by the first request: the notice forwarder, the resumption of sessions
// waiting for a decision (its failure ignored), the schedule tick and, when a paired phone is not
// revoked, the phone listener on the phone port (its failure ignored).
void start_background_tasks(LocalApi& api);

// The port the phone listener listens on, binding every IPv4 address at `port` (0: any free
// port) when none listens yet. Callers are serialised, so a second one finds the first one's
// port. Fails with the Noise key pair's error when the stored pair does not read, with "cannot
// listen for phones on port {} ({}); is another `brenvik` already running?", or as
// accept_phones. The port is recorded until the accept loop ends for good; a failure is recorded
// as the listening error until a start succeeds.
Result<uint16_t> start_phone_listener(LocalApi& api, uint16_t port);

// Pushes every notice of the receiver (compact JSON text) to the sink until the broadcast closes
// or `stop`: the channel is the notice's text member `event` (else ""), the payload the notice
// itself, except for "approval", whose payload is the notice's `approval` member (null when
// absent). Notices lost to lag are skipped silently.
void forward_events(BroadcastReceiver<std::string> notices, const EventSink& sink,
                    std::stop_token stop);

}  // namespace brenvik::app
