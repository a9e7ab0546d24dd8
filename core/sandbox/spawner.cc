#include "core/sandbox/spawner.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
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
#include <vector>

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

// What the child does between the fork and the exec, all made ready before the fork.
struct ExecPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;  // null: ours
  int streams[3] = {-1, -1, -1};
  int report_fd = -1;  // close-on-exec: the exec's failure is written there
  pid_t parent = -1;   // this process
};

[[noreturn]] void report_and_exit(int fd, int err) {
  (void)!::write(fd, &err, sizeof err);
  ::_exit(127);
}

// Closes every descriptor from `first` to `last`.
void close_between(unsigned first, unsigned last) {
  if (first > last)
    return;
  if (::syscall(SYS_close_range, first, last, 0) == 0)
    return;
  for (unsigned fd = first; fd <= last && fd < 65536; ++fd)
    ::close(static_cast<int>(fd));
}

// The child after the fork, while other threads of ours may hold locks: only async-signal-safe
// calls, and nothing that allocates.
[[noreturn]] void exec_child(const ExecPlan& plan) {
  // Our death kills the child from here on, with the spawner thread as the parent that counts;
  // a death before this shows as another parent.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
    report_and_exit(plan.report_fd, errno);
  if (::getppid() != plan.parent)
    ::_exit(127);
  // A new session: its own process group, and no controlling terminal to type into.
  if (::setsid() < 0)
    report_and_exit(plan.report_fd, errno);
  for (int target = 0; target < 3; ++target)
    if (::dup2(plan.streams[target], target) < 0)
      report_and_exit(plan.report_fd, errno);
  if (plan.cwd && ::chdir(plan.cwd) != 0)
    report_and_exit(plan.report_fd, errno);
  close_between(3, static_cast<unsigned>(plan.report_fd) - 1);
  close_between(static_cast<unsigned>(plan.report_fd) + 1, ~0U);
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig)
    (void)::sigaction(sig, &standard, nullptr);  // refused for SIGKILL and SIGSTOP, which is fine
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.path, plan.argv, plan.envp);
  report_and_exit(plan.report_fd, errno);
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

  UniqueFd null_in;
  UniqueFd null_out;
  if (stdin_fd < 0)
    null_in = TRY(above_streams(UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC))));
  if (stdout_fd < 0 || stderr_fd < 0)
    null_out = TRY(above_streams(UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC))));
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0)
    return fail(os_error(errno));
  UniqueFd report_read(report[0]);
  UniqueFd report_write = TRY(above_streams(UniqueFd(report[1])));

  ExecPlan plan;
  plan.path = path.c_str();
  plan.argv = argv.data();
  plan.envp = request.env ? envp.data() : environ;
  plan.cwd = request.cwd ? request.cwd->c_str() : nullptr;
  plan.streams[0] = stdin_fd >= 0 ? stdin_fd : null_in.get();
  plan.streams[1] = stdout_fd >= 0 ? stdout_fd : null_out.get();
  plan.streams[2] = stderr_fd >= 0 ? stderr_fd : null_out.get();
  plan.report_fd = report_write.get();
  plan.parent = ::getpid();

  // No handler of ours may run in the child before it has put every signal back as it was.
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0)
    exec_child(plan);
  int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  report_write.reset();
  if (pid < 0)
    return fail(os_error(fork_error));

  // End of file: the exec closed the pipe. Otherwise the child's errno, and the child ends.
  int err = 0;
  ssize_t n;
  do {
    n = ::read(report_read.get(), &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  if (n != 0) {
    if (n < 0) {
      err = errno;
      ::kill(pid, SIGKILL);
    } else if (n != static_cast<ssize_t>(sizeof err)) {
      err = EIO;
    }
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail(os_error(err));
  }

  long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
  if (pidfd < 0) {
    int open_error = errno;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return fail(os_error(open_error));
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
