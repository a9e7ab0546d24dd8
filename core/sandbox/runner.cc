/*
 * Runs a program with its standard output and error captured, a timeout and cancellation. When a
 * policy is given and the probe found Landlock, the program runs under the sandbox helper.
 * run_sandboxed checks the request, builds the child's environment and command line, then spawns
 * the child with two non-blocking pipes. A Supervisor polls the pidfd, the pipes and a cancel
 * eventfd until the child exits or the run is cancelled or times out. It then waits a grace period
 * for processes that hold the pipes, kills the group, reaps the child, and judges what was left
 * behind. sandbox_support runs the helper once with --probe and caches the report;
 * landlock_probe_result reads that cache without starting a probe.
 */
#include "core/sandbox/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/unique_fd.h"
#include "base/utf8.h"
#include "core/sandbox/notes.h"
#include "core/sandbox/spawner.h"

namespace brenvik::sandbox {

namespace {

using Clock = std::chrono::steady_clock;

// Each of these that we have set is copied to the child; request.env may then replace or add to
// them.
constexpr const char* kEnvAllowList[] = {"PATH", "HOME", "LANG",       "LC_ALL", "TERM",
                                         "USER", "TZ",   "SystemRoot", "TEMP",   "TMP"};
constexpr auto kGrace = kLeftoverGrace;
// How long killed processes may take to die before the run gives up waiting for them.
constexpr auto kDyingBound = std::chrono::seconds(5);
constexpr auto kProbeBound = std::chrono::seconds(10);

std::string os_error(int err) {
  return std::strerror(err);
}

bool holds_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

// NUL bytes become the replacement character and other invalid bytes are made valid, so a refused
// name can still be shown in an error.
std::string shown(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\0')
      append_utf8(out, kReplacementChar);
    else
      out += c;
  }
  return to_valid_utf8(out);
}

// Program, arguments, folder, environment and paths all reach exec as C strings, where a NUL would
// silently cut them, so any NUL is refused here. An environment name must also be non-empty and
// hold no '=', since it is written as name=value.
Result<void> check_request(const ProcessRequest& request) {
  auto refuse = [&](std::string_view what) {
    return fail("cannot start " + shown(request.program) + ": " + std::string(what));
  };
  if (holds_nul(request.program))
    return refuse("the program name holds a NUL byte");
  for (const auto& arg : request.args)
    if (holds_nul(arg))
      return refuse("an argument holds a NUL byte");
  if (holds_nul(request.cwd.native()))
    return refuse("the working folder holds a NUL byte");
  for (const auto& [name, value] : request.env) {
    if (name.empty() || holds_nul(name) || name.find('=') != std::string::npos)
      return refuse("the environment variable name `" + shown(name) + "` is not valid");
    if (holds_nul(value))
      return refuse("the environment variable `" + name + "` holds a NUL byte");
  }
  if (request.policy) {
    for (const auto* list :
         {&request.policy->read_only, &request.policy->read_files, &request.policy->writable})
      for (const auto& path : *list)
        if (holds_nul(path.native()))
          return refuse("a sandbox path holds a NUL byte");
  }
  return {};
}

// set replaces a name already present in its first position, so each name appears once. For
// example, PATH=/usr/bin from our environment and PATH=/opt/bin in the request give one entry,
// PATH=/opt/bin.
std::vector<std::string> child_environment(const ProcessRequest& request) {
  std::vector<std::pair<std::string, std::string>> vars;
  auto set = [&](const std::string& name, const std::string& value) {
    for (auto& var : vars) {
      if (var.first == name) {
        var.second = value;
        return;
      }
    }
    vars.emplace_back(name, value);
  };
  for (const char* name : kEnvAllowList)
    if (const char* value = ::getenv(name))
      set(name, value);
  for (const auto& [name, value] : request.env)
    set(name, value);
  std::vector<std::string> entries;
  entries.reserve(vars.size());
  for (const auto& [name, value] : vars)
    entries.push_back(name + "=" + value);
  return entries;
}

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

// Both ends are close-on-exec; the spawner is handed the write end's number. On a failed fcntl,
// both ends are closed as the Pipe is dropped.
Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return fail(os_error(errno));
  Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  // Only our end is non-blocking: the flag is shared through dup, and the child must block.
  int flags = ::fcntl(fds[0], F_GETFL);
  if (flags < 0 || ::fcntl(fds[0], F_SETFL, flags | O_NONBLOCK) != 0)
    return fail(os_error(errno));
  return pipe;
}

// Watches one child: its exit (through the pidfd), its two pipes and a cancel descriptor, from
// the caller's thread. The pipes are read until end of file in every phase, so a verbose child
// never blocks on a full pipe.
class Supervisor {
 public:
  // cancel_fd is not owned, and -1 means no cancellation.
  Supervisor(Child& child, UniqueFd out, UniqueFd err, int cancel_fd)
      : m_child(child), m_out(std::move(out)), m_err(std::move(err)), m_cancel_fd(cancel_fd) {}

  bool exited() const { return m_exited; }
  bool cancelled() const { return m_cancelled; }
  bool readers_done() const { return !m_out.valid() && !m_err.valid(); }
  const CapturedOutput& out() const { return m_out_buf; }
  const CapturedOutput& err() const { return m_err_buf; }

  // Waits until `done()` holds or `until` passes, reading the pipes meanwhile.
  template <typename Done>
  Result<void> wait(Clock::time_point until, Done done) {
    // Reaching `until` is not an error: callers read exited(), cancelled() and readers_done()
    // afterwards. The remainder is rounded up, so 0.3 ms left polls 1 ms rather than 0 and the
    // loop does not spin. Each poll is capped at 60 seconds.
    while (!done()) {
      auto now = Clock::now();
      if (now >= until)
        return {};
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      TRY(step(static_cast<int>(std::min<long long>(left, 60'000))));
    }
    return {};
  }

 private:
  // A closed pipe has fd -1 and is not watched. The pidfd stays readable after exit and the
  // eventfd is never read, so each is dropped after its first event to keep poll from returning at
  // once.
  Result<void> step(int timeout_ms) {
    std::array<pollfd, 4> fds{};
    std::array<int, 4> what{};
    nfds_t n = 0;
    auto watch = [&](int fd, int tag) {
      if (fd < 0)
        return;
      fds[n] = pollfd{fd, POLLIN, 0};
      what[n++] = tag;
    };
    if (!m_exited)
      watch(m_child.pidfd(), 0);
    watch(m_out.get(), 1);
    watch(m_err.get(), 2);
    if (!m_cancelled)
      watch(m_cancel_fd, 3);
    // An interrupted poll counts as an empty step, and wait() loops again.
    int ready = ::poll(fds.data(), n, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR)
        return {};
      return fail(os_error(errno));
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0)
        continue;
      switch (what[i]) {
        // A pidfd becomes readable when its process exits.
        case 0:
          m_exited = true;
          break;
        case 1:
          drain(m_out, m_out_buf);
          break;
        case 2:
          drain(m_err, m_err_buf);
          break;
        case 3:
          m_cancelled = true;
          break;
      }
    }
    return {};
  }

  // One read of at most one chunk; end of file or a read error ends this pipe's capture.
  static void drain(UniqueFd& fd, CapturedOutput& buffer) {
    char chunk[kReadChunk];
    ssize_t n = ::read(fd.get(), chunk, sizeof(chunk));
    if (n > 0) {
      buffer.append(std::string_view(chunk, static_cast<size_t>(n)));
      return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
      return;
    fd.reset();
  }

  Child& m_child;
  UniqueFd m_out;
  UniqueFd m_err;
  int m_cancel_fd;
  CapturedOutput m_out_buf;
  CapturedOutput m_err_buf;
  bool m_exited = false;
  bool m_cancelled = false;
};

// Every failure gives a default SandboxSupport. The helper's stdout is read until end of file, and
// the report counts as available only after an exit with code 0.
SandboxSupport run_probe() {
  auto launcher = sandbox_launcher_path();
  if (!launcher)
    return {};
  auto pipe = make_pipe();
  if (!pipe)
    return {};
  SpawnRequest spawn;
  spawn.path = launcher->string();
  spawn.argv = {launcher->string(), "__sandbox", "--probe"};
  spawn.stdout_fd = pipe->write_end.get();
  auto child = spawn_child(spawn);
  // Our write end is closed at once, so end of file comes when the child and everything it started
  // have closed theirs.
  pipe->write_end.reset();
  if (!child)
    return {};
  Supervisor supervisor(*child, std::move(pipe->read_end), UniqueFd(), -1);
  auto deadline = Clock::now() + kProbeBound;
  if (!supervisor.wait(deadline, [&] { return supervisor.exited() && supervisor.readers_done(); }))
    return {};
  if (!supervisor.exited())
    return {};  // the child is killed and reaped as it is dropped
  // The group is killed while the child is still unreaped, as in run_sandboxed.
  child->kill_group();
  auto info = child->reap();
  bool available = info && info->si_code == CLD_EXITED && info->si_status == 0;
  return parse_probe_report(supervisor.out().data, available);
}

}  // namespace

const char* to_string(Confinement confinement) {
  return confinement == Confinement::kLandlock ? "landlock" : "none";
}

std::ostream& operator<<(std::ostream& out, Confinement confinement) {
  return out << to_string(confinement);
}

// data never exceeds kCaptureLimit, so room cannot underflow. For example, with 3 bytes of room a
// 10-byte chunk keeps 3 and sets truncated.
void CapturedOutput::append(std::string_view chunk) {
  size_t room = kCaptureLimit - data.size();
  if (chunk.size() > room) {
    truncated = true;
    chunk = chunk.substr(0, room);
  }
  data.append(chunk);
}

// The notes go after the captured text has been made valid UTF-8, so they are never mangled.
std::string output_text(const CapturedOutput& output, Leftovers leftovers) {
  std::string text = to_valid_utf8(output.data);
  if (output.truncated)
    text += kTruncatedNote;
  if (leftovers == Leftovers::kStopped)
    text += kBackgroundStoppedNote;
  else if (leftovers == Leftovers::kStillRunning)
    text += kBackgroundRunningNote;
  return text;
}

// BRENVIK_SANDBOX_LAUNCHER, when set, is used as given; otherwise the path is the target of
// /proc/self/exe.
Result<std::filesystem::path> sandbox_launcher_path() {
  if (const char* launcher = ::getenv("BRENVIK_SANDBOX_LAUNCHER"))
    return std::filesystem::path(launcher);
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec)
    return fail(ec.message());
  return self;
}

namespace {
// Set once the probe has run, so landlock_probe_result can answer without starting one.
std::atomic<const SandboxSupport*> g_probed{nullptr};
}  // namespace

const SandboxSupport& sandbox_support() {
  // The static is initialized once, even with several threads calling, so the probe runs at most
  // once; every call stores the same address.
  static const SandboxSupport support = run_probe();
  g_probed.store(&support, std::memory_order_release);
  return support;
}

// Empty until sandbox_support() has returned at least once.
std::optional<bool> landlock_probe_result() {
  const SandboxSupport* probed = g_probed.load(std::memory_order_acquire);
  return probed != nullptr ? std::optional<bool>(probed->available) : std::nullopt;
}

bool probe_landlock() {
  return sandbox_support().available;
}

Result<ProcessOutput> run_sandboxed(const ProcessRequest& request) {
  TRY(check_request(request));
  ProcessOutput output;
  SpawnRequest spawn;
  // Without Landlock, a policy does not stop the run: the program starts directly and
  // output.sandbox keeps its default.
  if (request.policy && probe_landlock()) {
    auto launcher = sandbox_launcher_path();
    if (!launcher)
      fatal("the sandbox launcher cannot be found after a successful probe");
    output.sandbox = Confinement::kLandlock;
    spawn.path = launcher->string();
    // The helper runs nothing once we are gone, should we die before it starts.
    spawn.argv = {spawn.path, "__sandbox", "--parent", std::to_string(::getpid())};
    auto add = [&](const char* option, const std::vector<std::filesystem::path>& paths) {
      for (const auto& path : paths) {
        spawn.argv.emplace_back(option);
        spawn.argv.push_back(path.native());
      }
    };
    add("--ro", request.policy->read_only);
    add("--rf", request.policy->read_files);
    add("--rw", request.policy->writable);
    if (request.policy->network)
      spawn.argv.emplace_back("--net");
    // "--" ends the helper's options, so the program and its arguments are never taken as options.
    spawn.argv.emplace_back("--");
    spawn.argv.push_back(request.program);
  } else {
    spawn.path = request.program;
    spawn.argv = {request.program};
  }
  // The request's arguments follow the program in both cases.
  spawn.argv.insert(spawn.argv.end(), request.args.begin(), request.args.end());
  if (!request.cwd.empty())
    spawn.cwd = request.cwd.native();
  spawn.stdin_fd = request.stdin_fd;
  spawn.env = child_environment(request);

  auto cannot_start = [&](const Error& error) {
    return fail("cannot start " + request.program + ": " + error.message());
  };
  auto out = make_pipe();
  if (!out)
    return cannot_start(out.error());
  auto err = make_pipe();
  if (!err)
    return cannot_start(err.error());
  spawn.stdout_fd = out->write_end.get();
  spawn.stderr_fd = err->write_end.get();
  auto child = spawn_child(spawn);
  // The deadline counts from the spawn. request.timeout must hold a value, or value() throws.
  auto started = Clock::now();
  // The child now holds the only write ends, so end of file can arrive.
  out->write_end.reset();
  err->write_end.reset();
  if (!child)
    return cannot_start(child.error());
  auto deadline = started + request.timeout.value();

  // The callback runs at once if stop was already requested. on_cancel is destroyed before
  // cancel_fd, so the callback never writes to a closed descriptor.
  UniqueFd cancel_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!cancel_fd.valid())
    return fail(os_error(errno));
  std::stop_callback on_cancel(request.cancel, [fd = cancel_fd.get()] {
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof(one));
  });

  Supervisor supervisor(*child, std::move(out->read_end), std::move(err->read_end),
                        cancel_fd.get());
  TRY(supervisor.wait(deadline, [&] { return supervisor.exited() || supervisor.cancelled(); }));

  bool background = false;
  if (supervisor.exited()) {
    siginfo_t info{};
    // WNOWAIT leaves the child a zombie, so it keeps its id until reap(). Only a normal exit sets
    // output.code.
    if (::waitid(P_PIDFD, static_cast<id_t>(child->pidfd()), &info, WEXITED | WNOWAIT) != 0)
      return fail(os_error(errno));
    if (info.si_code == CLD_EXITED)
      output.code = info.si_status;
    // The grace never runs past the deadline. Pipes still open when it ends are held by something
    // the program left running.
    auto grace = std::min(Clock::now() + kGrace, deadline);
    TRY(supervisor.wait(grace,
                        [&] { return supervisor.readers_done() || supervisor.cancelled(); }));
    background = !supervisor.readers_done();
    // Killed while the child is still a zombie, so its id cannot name an unrelated group.
    child->kill_group();
    TRY(child->reap());
  } else {
    // Any end other than a cancel means the deadline passed.
    output.cancelled = supervisor.cancelled();
    output.timed_out = !output.cancelled;
    // The helper gets up to kDyingBound to stop everything and exit before the forced kills below.
    if (output.sandbox == Confinement::kLandlock) {
      // The helper stops what left the group too, which a kill of the group would orphan.
      child->terminate();
      TRY(supervisor.wait(Clock::now() + kDyingBound, [&] { return supervisor.exited(); }));
    }
    child->kill_group();
    child->kill();
    TRY(child->reap());
  }
  // Nothing of the group may still run once the result is out.
  bool group_gone = child->wait_group_gone(kDyingBound);

  // A second grace after the kills lets the pipes close if only the killed group held them.
  TRY(supervisor.wait(Clock::now() + kGrace, [&] { return supervisor.readers_done(); }));
  // Still held after the kill: something outside the group has the pipe and runs on.
  Leftovers leftovers = Leftovers::kNone;
  // For example, pipes held past the first grace, then closed, with the group gone, count as
  // stopped. A pipe still open, or a group still present, counts as still running.
  if (background)
    leftovers =
        supervisor.readers_done() && group_gone ? Leftovers::kStopped : Leftovers::kStillRunning;
  // The leftover note goes on standard error only.
  output.stdout_text = output_text(supervisor.out(), Leftovers::kNone);
  output.stderr_text = output_text(supervisor.err(), leftovers);
  return output;
}

}  // namespace brenvik::sandbox
