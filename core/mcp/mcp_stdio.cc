#include "core/mcp/mcp_stdio.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "base/mutex.h"
#include "base/shown_value.h"
#include "base/unique_fd.h"
#include "core/mcp/mcp_wire.h"
#include "core/sandbox/spawner.h"

namespace brenvik {

namespace {

using Clock = std::chrono::steady_clock;
using sandbox::Child;

std::string os_error(int err) {
  return std::strerror(err);
}

// Writing to a pipe whose reader has gone raises SIGPIPE, which would end the whole program:
// blocked on this thread for the write, and a SIGPIPE it raised taken away again.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&m_set);
    sigaddset(&m_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &m_set, &m_old);
    sigset_t pending;
    sigpending(&pending);
    m_was_pending = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeBlock() {
    if (!m_was_pending) {
      timespec zero{};
      while (sigtimedwait(&m_set, nullptr, &zero) > 0) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t m_set;
  sigset_t m_old;
  bool m_was_pending = false;
};

// The children of the transports that exist, by process id. An id is here only while its child
// is unreaped, so it can never name an unrelated process.
class LiveServers {
 public:
  static LiveServers& instance() {
    static LiveServers* live = new LiveServers;  // never destroyed: used until the last exit
    return *live;
  }
  void add(pid_t pid) EXCLUDES(m_mutex) {
    MutexLock lock(m_mutex);
    m_pids.insert(pid);
  }
  void remove(pid_t pid) EXCLUDES(m_mutex) {
    MutexLock lock(m_mutex);
    m_pids.erase(pid);
  }
  void kill_all() EXCLUDES(m_mutex) {
    MutexLock lock(m_mutex);
    for (pid_t pid : m_pids) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
    }
  }

 private:
  Mutex m_mutex;
  std::set<pid_t> m_pids GUARDED_BY(m_mutex);
};

class StdioTransport final : public McpTransport {
 public:
  StdioTransport(std::string name, Child child, UniqueFd in, UniqueFd out, UniqueFd wake,
                 std::chrono::milliseconds limit)
      : m_name(std::move(name)),
        m_child(std::move(child)),
        m_in(std::move(in)),
        m_out(std::move(out)),
        m_wake(std::move(wake)),
        m_limit(limit) {
    LiveServers::instance().add(m_child.pid());
  }
  // Out of the list before the child is killed and reaped with the members.
  ~StdioTransport() override { LiveServers::instance().remove(m_child.pid()); }
  StdioTransport(const StdioTransport&) = delete;
  StdioTransport& operator=(const StdioTransport&) = delete;

  Result<JsonValue> exchange(std::string_view message, uint64_t id, std::string_view method,
                             std::stop_token stop) override {
    TRY(write_line(message, method, stop));
    return read_stdio_reply(id, method, stop);
  }

  Result<void> notify(std::string_view message, std::stop_token stop) override {
    return write_line(message, "notifications/initialized", stop);
  }

  // A pidfd turns readable once its process has ended; the child is reaped only when dropped.
  bool alive() const override {
    pollfd fd{m_child.pidfd(), POLLIN, 0};
    int n;
    do {
      n = ::poll(&fd, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n == 0;
  }

 private:
  // One message and its line end. A line left half written by an earlier, abandoned request is
  // ended first, so that the server sees this one on a line of its own.
  Result<void> write_line(std::string_view message, std::string_view method, std::stop_token stop) {
    std::string line;
    line.reserve(message.size() + 2);
    if (m_line_open)
      line += '\n';
    line += message;
    line += '\n';
    auto deadline = Clock::now() + m_limit;
    SigpipeBlock no_sigpipe;
    size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(m_in.get(), line.data() + done, line.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
        m_line_open = true;
        continue;
      }
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0 && errno == EAGAIN) {
        TRY(wait_ready(m_in.get(), POLLOUT, deadline, method, stop));
        continue;
      }
      return fail(os_error(n < 0 ? errno : EIO), ErrorKind::Io);
    }
    m_line_open = false;
    return {};
  }

  Result<JsonValue> read_stdio_reply(uint64_t id, std::string_view method, std::stop_token stop) {
    auto deadline = Clock::now() + m_limit;
    char chunk[8192];
    while (true) {
      auto reply = m_reader.next_reply(id);
      if (!reply)
        return fail("the MCP server `" + m_name + "` sent " + reply.error().message());
      if (*reply)
        return std::move(**reply);
      TRY(wait_ready(m_out.get(), POLLIN, deadline, method, stop));
      ssize_t n = ::read(m_out.get(), chunk, sizeof chunk);
      if (n > 0) {
        m_reader.feed(std::string_view(chunk, static_cast<size_t>(n)));
        continue;
      }
      if (n == 0)
        return fail("the server closed the connection", ErrorKind::Io);
      if (errno == EINTR || errno == EAGAIN)
        continue;
      return fail(os_error(errno), ErrorKind::Io);
    }
  }

  // Waits until `fd` is ready for `events`, the deadline passes or `stop` is set.
  Result<void> wait_ready(int fd, short events, Clock::time_point deadline, std::string_view method,
                          std::stop_token stop) {
    std::stop_callback wake_up(stop, [this] {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t ignored = ::write(m_wake.get(), &one, sizeof one);
    });
    while (true) {
      if (stop.stop_requested())
        return tl::unexpected(mcp_cancelled());
      auto now = Clock::now();
      if (now >= deadline)
        return tl::unexpected(mcp_timed_out(method));
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      pollfd fds[2] = {{fd, events, 0}, {m_wake.get(), POLLIN, 0}};
      int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, INT_MAX)));
      if (n < 0) {
        if (errno == EINTR)
          continue;
        return fail(os_error(errno));
      }
      if (fds[1].revents != 0) {
        uint64_t count = 0;
        [[maybe_unused]] ssize_t ignored = ::read(m_wake.get(), &count, sizeof count);
      }
      if (fds[0].revents != 0)
        return {};  // ready, or hung up: the read or write that follows tells which
    }
  }

  std::string m_name;
  Child m_child;  // dropped last: its group is killed once the pipes are closed
  UniqueFd m_in;
  UniqueFd m_out;
  UniqueFd m_wake;  // an eventfd that a stop request writes to, to end a poll at once
  std::chrono::milliseconds m_limit;
  McpReplyReader m_reader{McpFraming::Lines};
  bool m_line_open = false;
};

Result<void> make_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
    return fail(os_error(errno));
  return {};
}

std::vector<std::string> server_environment(const McpServerConfig& config) {
  std::vector<std::string> env;
  for (std::string_view name : kMcpEnvAllowList)
    if (const char* value = ::getenv(std::string(name).c_str()))
      env.push_back(std::string(name) + "=" + value);
  for (const auto& [name, value] : config.env) {
    std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(prefix); });
    env.push_back(prefix + value);
  }
  return env;
}

Result<std::unique_ptr<McpTransport>> start(std::string_view name, const McpServerConfig& config,
                                            std::chrono::milliseconds limit) {
  int in_pipe[2];
  int out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0)
    return fail(os_error(errno));
  UniqueFd child_in(in_pipe[0]);
  UniqueFd our_in(in_pipe[1]);
  if (::pipe2(out_pipe, O_CLOEXEC) != 0)
    return fail(os_error(errno));
  UniqueFd our_out(out_pipe[0]);
  UniqueFd child_out(out_pipe[1]);
  TRY(make_nonblocking(our_in.get()));
  TRY(make_nonblocking(our_out.get()));
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid())
    return fail(os_error(errno));

  sandbox::SpawnRequest request;
  request.path = config.command;
  request.argv.push_back(config.command);
  request.argv.insert(request.argv.end(), config.args.begin(), config.args.end());
  request.env = server_environment(config);
  request.stdin_fd = child_in.get();
  request.stdout_fd = child_out.get();
  auto child = TRY(sandbox::spawn_child(request));
  child_in.reset();
  child_out.reset();
  return std::make_unique<StdioTransport>(std::string(name), std::move(child), std::move(our_in),
                                          std::move(our_out), std::move(wake), limit);
}

}  // namespace

void kill_mcp_servers() {
  LiveServers::instance().kill_all();
}

Result<std::unique_ptr<McpTransport>> start_stdio_server(std::string_view name,
                                                         const McpServerConfig& config,
                                                         std::chrono::milliseconds limit) {
  auto transport = start(name, config, limit);
  if (!transport)
    return tl::unexpected(transport.error().context("cannot start MCP server `" +
                                                    shown_value(name) + "` (" +
                                                    shown_value(config.command) + ")"));
  return transport;
}

}  // namespace brenvik
