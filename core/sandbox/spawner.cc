#include "core/sandbox/spawner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <stop_token>
#include <thread>

#include "base/mutex.h"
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

Result<Child> spawn_now(const SpawnRequest& request, int stdin_fd, int stdout_fd, int stderr_fd) {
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

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  if (stdin_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (stdout_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (stderr_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, stderr_fd, 2);
  else
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (request.cwd)
    posix_spawn_file_actions_addchdir_np(&actions, request.cwd->c_str());
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // A new session: its own process group, and no controlling terminal to type into.
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(),
                       request.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0)
    return fail(os_error(rc));

  long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
  if (pidfd < 0) {
    int err = errno;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return fail(os_error(err));
  }
  return Child(pid, UniqueFd(static_cast<int>(pidfd)));
}

// One start asked of the spawner thread. The caller waits for its result under its own lock.
struct Job {
  SpawnRequest request;
  UniqueFd stdin_fd;  // our own copies: the caller may give up and close its descriptors
  UniqueFd stdout_fd;
  UniqueFd stderr_fd;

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

class Spawner {
 public:
  static Spawner& instance() {
    static Spawner spawner;
    return spawner;
  }

  Result<Child> spawn(const SpawnRequest& request) EXCLUDES(m_mutex) {
    auto job = std::make_shared<Job>();
    job->request = request;
    for (auto [given, copy] : {std::pair{request.stdin_fd, &job->stdin_fd},
                               std::pair{request.stdout_fd, &job->stdout_fd},
                               std::pair{request.stderr_fd, &job->stderr_fd}}) {
      if (given < 0)
        continue;
      copy->reset(::fcntl(given, F_DUPFD_CLOEXEC, 3));
      if (!copy->valid())
        return fail(os_error(errno));
    }
    {
      MutexLock lock(m_mutex);
      m_jobs.push_back(job);
      m_queued.notify_all();
    }
    Job& mine = *job;
    MutexLock lock(mine.mutex);
    if (!mine.finished.wait_for(mine.mutex, kSpawnBound,
                                [&]() REQUIRES(mine.mutex) { return mine.result.has_value(); })) {
      mine.abandoned = true;  // the spawner kills and reaps it when it comes
      return fail("the process did not start in time");
    }
    return std::move(*mine.result);
  }

 private:
  Spawner() : m_thread([this](std::stop_token stop) { loop(stop); }) {}

  void loop(std::stop_token stop) EXCLUDES(m_mutex) {
    while (true) {
      std::shared_ptr<Job> job;
      std::deque<std::shared_ptr<Job>> left;
      {
        MutexLock lock(m_mutex);
        m_queued.wait(m_mutex, stop, [&]() REQUIRES(m_mutex) { return !m_jobs.empty(); });
        if (stop.stop_requested()) {
          left.swap(m_jobs);
        } else {
          job = m_jobs.front();
          m_jobs.pop_front();
        }
      }
      if (!job) {
        for (auto& waiting : left)
          (void)waiting->finish(fail("the process spawner has stopped"));
        return;
      }
      auto result =
          spawn_now(job->request, job->stdin_fd.get(), job->stdout_fd.get(), job->stderr_fd.get());
      job->stdin_fd.reset();
      job->stdout_fd.reset();
      job->stderr_fd.reset();
      // A child nobody waits for any more is dropped here, outside every lock.
      (void)job->finish(std::move(result));
    }
  }

  Mutex m_mutex;
  std::condition_variable_any m_queued;
  std::deque<std::shared_ptr<Job>> m_jobs GUARDED_BY(m_mutex);
  std::jthread m_thread;  // last: started once the rest exists, joined first
};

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
  return Spawner::instance().spawn(request);
}

}  // namespace brenvik::sandbox
