/*
 * Keeps live MCP connections by name in a shared State and brings them in line with the
 * configuration on each connect(). A connect first raises a Connecting counter, then reads the
 * configuration and drops stale entries under the lock. It starts the missing servers without the
 * lock and stores them unless forget() named them meanwhile. Connections that leave the map are
 * moved into local vectors, so their last owners let go only after the lock is released. The
 * returned McpConnections looks back at State through a weak_ptr to purge entries that stopped
 * being alive.
 */
#include "core/mcp/kept_mcp_servers.h"

#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "core/mcp/mcp_tool.h"

namespace brenvik {

struct KeptMcpServers::State {
  struct Kept {
    McpServerConfig config;
    std::shared_ptr<McpConnection> connection;
  };

  // Takes out the kept servers that are gone or broken; they stop as the caller lets them go.
  std::vector<std::shared_ptr<McpConnection>> take_unusable() EXCLUDES(mutex) {
    std::vector<std::shared_ptr<McpConnection>> taken;
    MutexLock lock(mutex);
    std::erase_if(kept, [&](auto& entry) {
      if (entry.second.connection->alive())
        return false;
      taken.push_back(std::move(entry.second.connection));
      return true;
    });
    return taken;
  }

  Mutex mutex;
  std::map<std::string, Kept> kept GUARDED_BY(mutex);
  // While a connect runs, the names forgotten since it began: what it starts of them is not kept.
  int connecting GUARDED_BY(mutex) = 0;
  // forget() fills this only while connecting is above zero, and it is cleared when the last
  // connect ends, so it never outlives the connects that could store a forgotten name.
  std::set<std::string> forgotten GUARDED_BY(mutex);
};

namespace {

// Counts a connect in progress for as long as it lives; made with the lock held.
class Connecting {
 public:
  // The caller already holds the mutex here, which guards the increment. The destructor takes the
  // lock itself, so it must run without the lock held.
  Connecting(Mutex& mutex, int& count, std::set<std::string>& forgotten)
      : m_mutex(mutex), m_count(count), m_forgotten(forgotten) {
    ++m_count;
  }
  ~Connecting() {
    MutexLock lock(m_mutex);
    // When connects overlap, the set is kept until the last of them ends, since any of them may
    // still store a name it started.
    if (--m_count == 0)
      m_forgotten.clear();
  }
  Connecting(const Connecting&) = delete;
  Connecting& operator=(const Connecting&) = delete;

 private:
  Mutex& m_mutex;
  int& m_count;
  std::set<std::string>& m_forgotten;
};

}  // namespace

KeptMcpServers::KeptMcpServers() : m_state(std::make_shared<State>()) {}

std::shared_ptr<McpConnections> KeptMcpServers::connect(const Servers& configured,
                                                        std::stop_token cancel,
                                                        McpClientOptions options) {
  return connect([&configured] { return configured; }, std::move(cancel), options);
}

std::shared_ptr<McpConnections> KeptMcpServers::connect(
    const std::function<Servers()>& read_configured, std::stop_token cancel,
    McpClientOptions options) {
  State& state = *m_state;
  // An optional lets the counter begin under the lock below and end at the explicit reset() before
  // the result is built.
  std::optional<Connecting> connecting;
  {
    MutexLock lock(state.mutex);
    connecting.emplace(state.mutex, state.connecting, state.forgotten);
  }
  // This read comes after the counter is raised, so a forget() after it is recorded in forgotten
  // and the server started for that name is not kept.
  const Servers configured = read_configured();

  std::map<std::string, std::shared_ptr<McpConnection>> chosen;
  {
    // Declared before the lock, so it is destroyed after the lock is released, and stopping a
    // connection never runs under the mutex.
    std::vector<std::shared_ptr<McpConnection>> stale;  // stopped before anything starts
    MutexLock lock(state.mutex);
    std::erase_if(state.kept, [&](auto& entry) {
      auto& [name, kept] = entry;
      auto now = configured.find(name);
      // A changed configuration means a different server, so an entry is reused only when its name
      // is still configured, its config compares equal and its connection is alive.
      if (now != configured.end() && now->second == kept.config && kept.connection->alive()) {
        chosen.emplace(name, kept.connection);
        return false;
      }
      stale.push_back(std::move(kept.connection));
      return true;
    });
  }

  std::vector<std::pair<std::string, State::Kept>> started;
  for (const auto& [name, config] : configured) {
    // Once cancelled, every remaining start is skipped, but servers already kept or started in
    // this loop still reach the result.
    if (chosen.contains(name) || cancel.stop_requested() || !valid_mcp_server_name(name))
      continue;
    // Started without the lock held, so forget() and size() are not blocked by a slow start. A
    // start that fails is not kept and is therefore tried again by the next connect.
    auto client = McpClient::connect(name, config, cancel, options);
    if (!client)
      continue;
    auto connection = std::make_shared<McpConnection>(name, std::move(*client));
    chosen.emplace(name, connection);
    started.emplace_back(name, State::Kept{config, std::move(connection)});
  }
  {
    std::vector<std::shared_ptr<McpConnection>> replaced;
    MutexLock lock(state.mutex);
    for (auto& [name, kept] : started) {
      // A name forgotten after the read stays in chosen for this run but is not stored, so its
      // server stops when the run lets go.
      if (state.forgotten.contains(name))
        continue;
      auto [at, made] = state.kept.try_emplace(name);
      // Another connect may have stored this name meanwhile. Its old connection moves to replaced,
      // which is released after the lock.
      if (!made)
        replaced.push_back(std::move(at->second.connection));
      at->second = std::move(kept);
    }
  }
  connecting.reset();

  std::vector<std::shared_ptr<McpConnection>> servers;
  servers.reserve(chosen.size());
  for (auto& [name, connection] : chosen)
    servers.push_back(std::move(connection));
  // When the run lets go, a server that broke during it is not kept for the next.
  std::weak_ptr<State> owner = m_state;
  return std::shared_ptr<McpConnections>(new McpConnections(std::move(servers)),
                                         [owner](McpConnections* connections) {
                                           // Deleting first drops the run's references, so the
                                           // connections that take_unusable removes lose their
                                           // last owner when its discarded vector goes, outside
                                           // the lock.
                                           delete connections;
                                           // Through the weak_ptr a run may outlive the
                                           // KeptMcpServers, and once State is gone there is
                                           // nothing left to purge.
                                           if (auto state = owner.lock())
                                             (void)state->take_unusable();
                                         });
}

void KeptMcpServers::forget(const std::string& name) {
  std::shared_ptr<McpConnection> dropped;  // stopped once the lock is let go, unless a run holds it
  MutexLock lock(m_state->mutex);
  if (auto found = m_state->kept.find(name); found != m_state->kept.end()) {
    dropped = std::move(found->second.connection);
    m_state->kept.erase(found);
  }
  // Recorded only while a connect runs, so that it skips this name when it stores. With no connect
  // running, nothing can add the name back.
  if (m_state->connecting > 0)
    m_state->forgotten.insert(name);
}

size_t KeptMcpServers::size() const {
  MutexLock lock(m_state->mutex);
  return m_state->kept.size();
}

}  // namespace brenvik
