#include "core/sandbox/subreaper.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <vector>

#include "core/sandbox/proc.h"

namespace brenvik::sandbox {

namespace {

constexpr int kForwarded[] = {SIGHUP,  SIGINT,  SIGQUIT,  SIGUSR1,
                              SIGUSR2, SIGALRM, SIGWINCH, SIGCONT};

volatile sig_atomic_t g_program = 0;
volatile sig_atomic_t g_stop = 0;

void forward(int signal) {
  if (g_program > 0)
    ::kill(static_cast<pid_t>(g_program), signal);
}

void stop(int) {
  g_stop = 1;
  // Ends the wait for the program at once; the rest is stopped outside the handler.
  if (g_program > 0)
    ::kill(static_cast<pid_t>(g_program), SIGKILL);
}

sigset_t handled_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kForwarded)
    sigaddset(&set, signal);
  sigaddset(&set, SIGTERM);
  return set;
}

void install_handlers() {
  for (int signal : kForwarded) {
    struct sigaction current {};
    ::sigaction(signal, nullptr, &current);
    if (current.sa_handler == SIG_IGN)
      continue;  // ignored by whoever started us: the program ignores it too
    struct sigaction action {};
    action.sa_handler = forward;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
  }
  struct sigaction action {};
  action.sa_handler = stop;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  // The note on standard error must not kill us when nobody reads it any more.
  ::signal(SIGPIPE, SIG_IGN);
}

void pause_briefly(std::chrono::milliseconds& step) {
  timespec ts{0, static_cast<long>(step.count()) * 1'000'000};
  ::nanosleep(&ts, nullptr);
  step = std::min(step * 2, std::chrono::milliseconds(20));
}

// Reaps every child that has ended. False once no child is left at all.
bool reap_ended() {
  while (true) {
    pid_t pid = ::waitpid(-1, nullptr, WNOHANG);
    if (pid > 0)
      continue;
    if (pid < 0 && errno == EINTR)
      continue;
    return pid == 0;
  }
}

std::vector<pid_t> live_children() {
  std::vector<pid_t> children;
  pid_t self = ::getpid();
  for_each_process([&](const ProcessInfo& info) {
    if (info.ppid == self && info.alive())
      children.push_back(info.pid);
    return true;
  });
  return children;
}

bool output_is_a_pipe(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

// Kills every descendant and reaps it. Orphans come to us as their parents die, so each round
// kills the children of the moment until none is left. Notes whether one held our output.
void kill_all(ProgramEnd& end, bool note_output) {
  bool watch_out = note_output && output_is_a_pipe(STDOUT_FILENO);
  bool watch_err = note_output && output_is_a_pipe(STDERR_FILENO);
  auto step = std::chrono::milliseconds(1);
  while (reap_ended()) {
    for (pid_t child : live_children()) {
      if (!end.left_holding_output && ((watch_out && holds_same_file(child, STDOUT_FILENO)) ||
                                       (watch_err && holds_same_file(child, STDERR_FILENO))))
        end.left_holding_output = true;
      ::kill(child, SIGKILL);
    }
    pause_briefly(step);
  }
}

}  // namespace

int run_as_subreaper(const std::function<void()>& start, std::chrono::milliseconds grace,
                     ProgramEnd& end) {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)
    return -1;
  // Held back until the handlers are in place; the child starts with the mask we had.
  sigset_t handled = handled_signals();
  sigset_t before;
  ::sigprocmask(SIG_BLOCK, &handled, &before);
  pid_t program = ::fork();
  if (program < 0) {
    int err = errno;
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    errno = err;
    return -1;
  }
  if (program == 0) {
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    start();
    ::_exit(127);
  }
  g_program = program;
  install_handlers();
  ::sigprocmask(SIG_SETMASK, &before, nullptr);

  // Waited for without reaping first, so a signal passed on meanwhile cannot reach a reused id.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(program), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  g_program = 0;
  int status = W_EXITCODE(127, 0);
  while (::waitpid(program, &status, 0) < 0 && errno == EINTR) {
  }
  end.status = status;

  // Processes left behind may end on their own within the grace; a stop gives them none.
  auto until = std::chrono::steady_clock::now() + grace;
  auto step = std::chrono::milliseconds(1);
  while (!g_stop && std::chrono::steady_clock::now() < until && reap_ended())
    pause_briefly(step);
  kill_all(end, !g_stop);
  end.stopped = g_stop != 0;
  return 0;
}

void end_like(int status) {
  if (WIFSIGNALED(status)) {
    int signal = WTERMSIG(status);
    rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);  // the program has dumped its core already
    ::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 127);
}

}  // namespace brenvik::sandbox
