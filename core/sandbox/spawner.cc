#include "core/sandbox/spawner.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "core/sandbox/child_start.h"
#include "core/sandbox/proc.h"

extern char** environ;

namespace brenvik::sandbox {

namespace {

std::string os_error(int err) {
  return std::strerror(err);
}

// What the child's own PATH search would find, resolved before starting: posix_spawnp would
// search our PATH, not the child's.
Result<std::string> resolve_program(const SpawnRequest& request) {
  if (request.path.find('/') != std::string::npos)
    return request.path;
  if (request.path.empty())
    return fail(os_error(ENOENT));
  std::string path_value = "/bin:/usr/bin";
  if (request.env) {
    for (const auto& entry : *request.env)
      if (entry.starts_with("PATH="))
        path_value = entry.substr(5);
  } else if (const char* ours = ::getenv("PATH")) {
    path_value = ours;
  }
  int last_error = ENOENT;
  size_t start = 0;
  while (start <= path_value.size()) {
    size_t end = path_value.find(':', start);
    if (end == std::string::npos)
      end = path_value.size();
    std::string dir = path_value.substr(start, end - start);
    start = end + 1;
    if (dir.empty())
      dir = ".";
    if (dir[0] != '/' && request.cwd)
      dir = *request.cwd + "/" + dir;
    std::string candidate = dir + "/" + request.path;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      continue;
    if (::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    last_error = EACCES;
  }
  return fail(os_error(last_error));
}

// A copy of `fd` at 3 or above, so that it never stands where a standard stream goes.
Result<UniqueFd> above_streams(UniqueFd fd) {
  if (!fd.valid())
    return fail(os_error(errno));
  if (fd.get() > 2)
    return fd;
  UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
  if (!moved.valid())
    return fail(os_error(errno));
  return moved;
}

Result<Child> spawn_now(const SpawnRequest& request, int stdin_fd, int stdout_fd, int stderr_fd,
                        int hold_fd) {
  std::string path = TRY(resolve_program(request));
  std::vector<char*> argv;
  for (const auto& arg : request.argv)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (request.env) {
    for (const auto& entry : *request.env)
      envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
  }

  UniqueFd null_in;
  UniqueFd null_out;
  if (stdin_fd < 0)
    null_in = TRY(above_streams(UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC))));
  if (stdout_fd < 0 || stderr_fd < 0)
    null_out = TRY(above_streams(UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC))));

  ChildPlan plan;
  plan.path = path.c_str();
  plan.argv = argv.data();
  plan.envp = request.env ? envp.data() : environ;
  plan.cwd = request.cwd ? request.cwd->c_str() : nullptr;
  plan.streams[0] = stdin_fd >= 0 ? stdin_fd : null_in.get();
  plan.streams[1] = stdout_fd >= 0 ? stdout_fd : null_out.get();
  plan.streams[2] = stderr_fd >= 0 ? stderr_fd : null_out.get();
  plan.hold_fd = hold_fd;
  plan.parent = ::getpid();

  int pidfd = -1;
  pid_t pid = start_child(plan, pidfd);
  if (pid < 0)
    return fail(os_error(errno));
  UniqueFd owned_pidfd(pidfd);
  if (int err = plan.error; err != 0) {
    siginfo_t info{};
    while (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) != 0 && errno == EINTR) {
    }
    return fail(os_error(err));
  }
  return Child(pid, std::move(owned_pidfd));
}

// One start, made on a thread of its own. The caller waits for its result under its own lock.
struct Job {
  SpawnRequest request;
  UniqueFd stdin_fd;  // our own copies: the caller may give up and close its descriptors
  UniqueFd stdout_fd;
  UniqueFd stderr_fd;
  UniqueFd hold_fd;

  Mutex mutex;
  std::condition_variable_any finished;
  std::optional<Result<Child>> result GUARDED_BY(mutex);
  bool abandoned GUARDED_BY(mutex) = false;

  // Hands the result over, unless the caller gave up waiting: then the child is given back, to
  // be killed and reaped as it is dropped.
  std::optional<Result<Child>> finish(Result<Child> outcome) EXCLUDES(mutex) {
    MutexLock lock(mutex);
    finished.notify_all();
    if (abandoned)
      return outcome;
    result.emplace(std::move(outcome));
    return std::nullopt;
  }
};

constexpr auto kSpawnBound = std::chrono::seconds(30);

thread_local int t_hold_fd = -1;

// The starting thread is the parent whose end fires the child's parent-death signal, so it
// lives until the child has ended; one thread per start, so an exec that hangs holds up no
// other start. Every signal stays blocked in it, as the child must begin with them blocked.
void* start_and_watch(void* arg) {
  std::shared_ptr<Job> job;
  {
    std::unique_ptr<std::shared_ptr<Job>> handed(static_cast<std::shared_ptr<Job>*>(arg));
    job = std::move(*handed);
  }
  auto started = spawn_now(job->request, job->stdin_fd.get(), job->stdout_fd.get(),
                           job->stderr_fd.get(), job->hold_fd.get());
  job->stdin_fd.reset();
  job->stdout_fd.reset();
  job->stderr_fd.reset();
  job->hold_fd.reset();
  UniqueFd watch;
  std::optional<Result<Child>> refused;
  if (started) {
    watch.reset(::fcntl(started->pidfd(), F_DUPFD_CLOEXEC, 3));
    if (!watch.valid()) {
      int err = errno;
      Child dropped(std::move(*started));  // killed and reaped: we could not stay with it
      refused.emplace(fail(os_error(err)));
    }
  }
  // A child nobody waits for any more is dropped here, outside every lock.
  if (job->finish(refused ? std::move(*refused) : std::move(started)).has_value() || !watch.valid())
    return nullptr;
  job.reset();
  pollfd ended{.fd = watch.get(), .events = POLLIN, .revents = 0};
  while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
  }
  return nullptr;
}

Result<Child> spawn(const SpawnRequest& request) {
  auto job = std::make_shared<Job>();
  job->request = request;
  for (auto [given, copy] :
       {std::pair{request.stdin_fd, &job->stdin_fd}, std::pair{request.stdout_fd, &job->stdout_fd},
        std::pair{request.stderr_fd, &job->stderr_fd}, std::pair{t_hold_fd, &job->hold_fd}}) {
    if (given < 0)
      continue;
    copy->reset(::fcntl(given, F_DUPFD_CLOEXEC, 3));
    if (!copy->valid())
      return fail(os_error(errno));
  }

  pthread_attr_t attr;
  if (int err = ::pthread_attr_init(&attr); err != 0)
    return fail(os_error(err));
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  ::pthread_attr_setstacksize(&attr, 512 * 1024);
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);  // the new thread starts with all blocked
  auto* handed = new std::shared_ptr<Job>(job);
  pthread_t thread;
  int created = ::pthread_create(&thread, &attr, start_and_watch, handed);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::pthread_attr_destroy(&attr);
  if (created != 0) {
    delete handed;
    return fail(os_error(created));
  }

  Job& mine = *job;
  MutexLock lock(mine.mutex);
  if (!mine.finished.wait_for(mine.mutex, kSpawnBound,
                              [&]() REQUIRES(mine.mutex) { return mine.result.has_value(); })) {
    mine.abandoned = true;  // the starting thread kills and reaps it when it comes
    return fail("the process did not start in time");
  }
  return std::move(*mine.result);
}

}  // namespace

Child::Child(Child&& other) noexcept
    : m_pid(other.m_pid),
      m_pidfd(std::move(other.m_pidfd)),
      m_reaped(std::exchange(other.m_reaped, true)) {}

Child::~Child() {
  if (m_reaped)
    return;
  kill_group();
  kill();
  (void)reap();
}

void Child::kill_group() {
  if (!m_reaped)
    ::kill(-m_pid, SIGKILL);
}

void Child::kill() {
  if (!m_reaped)
    ::syscall(SYS_pidfd_send_signal, m_pidfd.get(), SIGKILL, nullptr, 0);
}

void Child::terminate() {
  if (!m_reaped)
    ::syscall(SYS_pidfd_send_signal, m_pidfd.get(), SIGTERM, nullptr, 0);
}

Result<siginfo_t> Child::reap() {
  siginfo_t info{};
  if (m_reaped)
    return fail("the process was reaped already");
  while (::waitid(P_PIDFD, static_cast<id_t>(m_pidfd.get()), &info, WEXITED) != 0) {
    if (errno != EINTR)
      return fail(os_error(errno));
  }
  m_reaped = true;
  return info;
}

namespace {

// Whether a process other than a zombie has the process group `pgid`.
bool group_has_live_member(pid_t pgid) {
  // Fast answer: no member at all, not even a zombie.
  if (::kill(-pgid, 0) != 0 && errno == ESRCH)
    return false;
  bool found = false;
  bool listed = for_each_process([&](const ProcessInfo& info) {
    found = info.pgrp == pgid && info.alive();
    return !found;
  });
  return found || !listed;
}

}  // namespace

bool Child::wait_group_gone(std::chrono::milliseconds bound) const {
  auto until = std::chrono::steady_clock::now() + bound;
  auto pause = std::chrono::milliseconds(1);
  while (group_has_live_member(m_pid)) {
    if (std::chrono::steady_clock::now() >= until)
      return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  return true;
}

Result<Child> spawn_child(const SpawnRequest& request) {
  return spawn(request);
}

void hold_starts_from_this_thread(int fd) {
  t_hold_fd = fd;
}

}  // namespace brenvik::sandbox
