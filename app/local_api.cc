#include "app/local_api.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "app/device_key.h"
#include "app/dispatcher.h"
#include "app/local_agent_host.h"
#include "app/settings.h"
#include "base/json_reader.h"
#include "daemon/cut_off_runs.h"
#include "daemon/leftovers.h"
#include "store/devices.h"

namespace brenvik::app {
namespace {

// One request, kept in one allocation until its reply is sent.
struct PendingRequest {
  std::string method;
  JsonValue params;
  LocalApi::Reply reply;
};

}  // namespace

LocalApi::LocalApi(std::filesystem::path data_home, Store store, EventSink sink,
                   std::unique_ptr<daemon::SessionServer> server, LocalApiOptions options)
    : m_data_home(std::move(data_home)),
      m_store(std::move(store)),
      m_sink(std::move(sink)),
      m_server(std::move(server)),
      m_options(options) {}

LocalApi::~LocalApi() {
  m_requests.reset();  // answers what was accepted, then joins the pool
  m_tasks.close();     // refuses new tasks, stops the rest and joins them
  std::vector<std::unique_ptr<daemon::PhoneAcceptLoop>> phone_loops;
  {
    MutexLock lock(m_phone_mutex);
    m_stopping = true;
    phone_loops = std::move(m_phone_loops);
  }
  phone_loops.clear();  // ends every phone connection and joins its threads
  m_server.reset();     // stops and joins its runs and the schedule tick
}

void LocalApi::handle(std::string method, JsonValue params, Reply reply) {
  // Made by the first request: a core that is never asked anything runs no thread.
  std::call_once(m_requests_made, [this] {
    m_requests = std::make_unique<WorkQueue>(m_options.request_threads, m_options.queued_requests);
  });
  auto request = std::make_shared<PendingRequest>(
      PendingRequest{std::move(method), std::move(params), std::move(reply)});
  bool queued = m_requests->post([this, request] {
    request->reply(handle_local_request(*this, request->method, request->params));
  });
  // Never run here instead: in the window this is the main thread, which a request that waits
  // for the network would freeze.
  if (!queued)
    request->reply(fail(std::string(kBusy)));
}

bool LocalApi::start_task(std::function<void(std::stop_token)> body) {
  return m_tasks.start(std::move(body));
}

size_t LocalApi::kept_tasks() {
  return m_tasks.size();
}

bool LocalApi::keep_phone_loop(std::unique_ptr<daemon::PhoneAcceptLoop> loop) {
  // Declared before the lock, so destroyed (and joined) after it is released.
  std::vector<std::unique_ptr<daemon::PhoneAcceptLoop>> done;
  MutexLock lock(m_phone_mutex);
  if (m_stopping) {
    done.push_back(std::move(loop));
    return false;
  }
  for (auto& kept : m_phone_loops)
    if (kept->ended() && kept->connection_count() == 0)
      done.push_back(std::move(kept));
  std::erase(m_phone_loops, nullptr);
  m_phone_loops.push_back(std::move(loop));
  return true;
}

std::optional<uint16_t> LocalApi::listening_port() {
  MutexLock lock(m_port_mutex);
  return m_listening_port;
}

void LocalApi::set_listening_port(std::optional<uint16_t> port) {
  MutexLock lock(m_port_mutex);
  m_listening_port = port;
}

std::optional<std::string> LocalApi::listening_error() {
  MutexLock lock(m_port_mutex);
  return m_listening_error;
}

void LocalApi::set_listening_error(std::optional<std::string> error) {
  MutexLock lock(m_port_mutex);
  m_listening_error = std::move(error);
}

namespace {

Result<std::shared_ptr<LocalApi>> start_local_api(const std::filesystem::path& data_home,
                                                  EventSink sink, LocalApiOptions options) {
  Store store = TRY(open_store_with_device_key(data_home));
  // Held for the process's life; alone only when no other process runs on this data home, and
  // only then are the calls left executing over.
  auto home_lock = TRY(daemon::HomeLock::acquire(data_home));
  if (home_lock->exclusive()) {
    TRY(daemon::sweep_data_home(store, data_home));
    home_lock->share();
  }
  // Runs no process will go on with end, so that nothing shows them running; best effort.
  (void)daemon::end_cut_off_runs(store, *home_lock);
  // What a writer killed mid-write left beside a linked settings file's target.
  remove_settings_leftovers(data_home);
  auto host = std::make_shared<LocalAgentHost>(
      data_home, options.mock_pause_ms, McpClientOptions{.answer_limit = options.mcp_answer_limit});
  auto server = TRY(daemon::SessionServer::create(store, data_home, host, std::move(home_lock)));
  server->set_alone_look(options.alone_look);
  return std::make_shared<LocalApi>(data_home, std::move(store), std::move(sink), std::move(server),
                                    options);
}

}  // namespace

Result<std::shared_ptr<LocalApi>> create_local_api(const std::filesystem::path& data_home,
                                                   EventSink sink, LocalApiOptions options) {
  auto api = start_local_api(data_home, std::move(sink), options);
  if (!api)
    return tl::unexpected(database_file_error(data_home, api.error()));
  return api;
}

void forward_events(BroadcastReceiver<std::string> notices, const EventSink& sink,
                    std::stop_token stop) {
  for (;;) {
    BroadcastItem<std::string> item = notices.recv(stop);
    if (item.status == BroadcastStatus::Lost)
      continue;
    if (item.status != BroadcastStatus::Value)
      return;
    auto notice = parse_json(*item.value);
    if (!notice)
      continue;  // the server writes every notice itself; never expected
    std::string channel;
    if (notice->is_object()) {
      auto event = notice->find("event");
      if (event != notice->end() && event->is_string())
        channel = event->get<std::string>();
    }
    if (channel == "approval") {
      auto approval = notice->find("approval");
      sink(channel, approval != notice->end() ? *approval : JsonValue());
    } else {
      sink(channel, std::move(*notice));
    }
  }
}

void start_background_tasks(LocalApi& api) {
  // Subscribed here, before any run can start, so that no notice is missed.
  auto notices = std::make_shared<BroadcastReceiver<std::string>>(api.server().subscribe());
  api.start_task([&api, notices](std::stop_token stop) {
    forward_events(std::move(*notices), api.sink(), stop);
  });
  (void)api.server().resume_waiting_sessions();
  api.server().run_scheduler(api.options().schedule_tick);
  auto devices = list_devices(api.store());
  if (devices && std::any_of(devices->begin(), devices->end(),
                             [](const Device& device) { return !device.revoked; }))
    (void)start_phone_listener(api, api.options().phone_port);
}

namespace {

Result<uint16_t> listen_for_phones(LocalApi& api, uint16_t port) {
  // A stored key that does not read: no phone could finish a handshake, so nothing is bound.
  if (!api.server().noise_keys())
    return tl::unexpected(api.server().noise_keys().error());
  auto listener = daemon::bind_phone_listener(port);
  if (!listener)
    return fail("cannot listen for phones on port " + std::to_string(port) + " (" +
                    listener.error().message() + "); is another `brenvik` already running?",
                ErrorKind::Io);
  errno = 0;
  uint16_t bound = daemon::listening_port(listener->get());
  if (bound == 0)
    return fail(std::strerror(errno), ErrorKind::Io);  // the listener is closed on return
  // Recorded before the loop starts, so that a loop ending at once clears it after this.
  api.set_listening_port(bound);
  auto loop = daemon::accept_phones(std::move(*listener), api.server(),
                                    [&api] { api.set_listening_port(std::nullopt); });
  if (!loop) {
    api.set_listening_port(std::nullopt);
    return tl::unexpected(loop.error());
  }
  if (!api.keep_phone_loop(std::move(*loop))) {
    api.set_listening_port(std::nullopt);
    return fail("the core is stopping", ErrorKind::Cancelled);
  }
  return bound;
}

}  // namespace

Result<uint16_t> start_phone_listener(LocalApi& api, uint16_t port) {
  MutexLock bind(api.m_phone_bind_mutex);
  if (std::optional<uint16_t> bound = api.listening_port())
    return *bound;
  auto started = listen_for_phones(api, port);
  // Kept for `status`: a failure at the first request is not reported anywhere else.
  api.set_listening_error(started ? std::nullopt
                                  : std::optional<std::string>(started.error().message()));
  return started;
}

}  // namespace brenvik::app
