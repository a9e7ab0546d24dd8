// Built without sanitizers: the child runs on our memory, beside threads of ours that keep
// running, so it must leave every runtime's state alone. It only makes system calls through
// syscall(), which no sanitizer intercepts.
#include "core/sandbox/child_start.h"

#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

// The C library's clone under its own name: ThreadSanitizer takes `clone` for a fork and would
// reset its state from the child, which here is ours too.
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);

namespace brenvik::sandbox {

namespace {

// The kernel's sigaction (x86-64 and arm64 lay it out alike).
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};

[[noreturn]] void end_child(ChildPlan* plan, int err) {
  if (plan != nullptr)
    plan->error = err != 0 ? err : EIO;
  for (;;)
    ::syscall(SYS_exit_group, 127);
}

int run_child(void* arg) {
  auto* plan = static_cast<ChildPlan*>(arg);
  // Our death kills the child from here on, with the starting thread as the parent that counts;
  // a death before this shows as another parent.
  if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0)
    end_child(plan, errno);
  if (::syscall(SYS_getppid) != plan->parent)
    end_child(nullptr, 0);
  // A new session: its own process group, and no controlling terminal to type into.
  if (::syscall(SYS_setsid) < 0)
    end_child(plan, errno);
  for (int target = 0; target < 3; ++target)
    if (::syscall(SYS_dup3, plan->streams[target], target, 0) < 0)
      end_child(plan, errno);
  if (plan->cwd != nullptr && ::syscall(SYS_chdir, plan->cwd) != 0)
    end_child(plan, errno);
  if (plan->hold_fd >= 0) {
    char byte;
    while (::syscall(SYS_read, plan->hold_fd, &byte, 1) < 0 && errno == EINTR) {
    }
  }
  if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0)
    for (long fd = 3; fd < 65536; ++fd)
      ::syscall(SYS_close, fd);
  // Every signal blocked since the start, so no handler of ours ran here; each goes back to its
  // default before it is let through.
  KernelSigaction standard{};
  for (long sig = 1; sig < _NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP)
      ::syscall(SYS_rt_sigaction, sig, &standard, nullptr, sizeof standard.mask);
  unsigned long none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
  ::syscall(SYS_execve, plan->path, plan->argv, plan->envp);
  end_child(plan, errno);
}

}  // namespace

pid_t start_child(ChildPlan& plan, int& pidfd) {
  // The child's stack, above a guard page.
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t size = 64 * 1024 + page;
  void* stack =
      ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED)
    return -1;
  if (::mprotect(stack, page, PROT_NONE) != 0) {
    int err = errno;
    ::munmap(stack, size);
    errno = err;
    return -1;
  }
  plan.error = 0;
  pidfd = -1;
  // CLONE_VFORK: back here once the child has run its exec or ended, so the stack is free.
  pid_t pid = ::__clone(run_child, static_cast<char*>(stack) + size,
                        CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &plan, &pidfd);
  int err = errno;
  ::munmap(stack, size);
  errno = err;
  return pid;
}

}  // namespace brenvik::sandbox
