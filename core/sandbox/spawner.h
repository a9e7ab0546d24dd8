#pragma once

// Starts child processes without copying our address space, each from a thread of its own that
// lives as long as the child. Each child dies with this process however it ends (a SIGKILL
// included): its parent-death signal is armed before the exec, and fires when the thread that
// started it ends, so a short-lived caller thread must never be the one that starts it. A child
// whose parent died before the signal was armed ends at once. A start that hangs (an exec on a
// hung file system) holds up its own caller only.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"

namespace brenvik::sandbox {

struct SpawnRequest {
  std::string path;               // executable; a name without '/' is looked up in PATH
  std::vector<std::string> argv;  // argv[0] first
  std::optional<std::vector<std::string>> env;  // "NAME=value" entries; empty: inherit ours
  std::optional<std::string> cwd;               // empty: inherit ours
  int stdin_fd = -1;                            // -1: the null device
  int stdout_fd = -1;                           // -1: the null device
  int stderr_fd = -1;                           // -1: the null device
};

// A started child: the leader of a new session and process group (its group id is its pid),
// with a pidfd to wait on. No descriptor beyond the three standard streams is inherited, every
// signal has its default action and none is blocked. Killed by SIGKILL when this process ends.
// While it has not been reaped, dropping it kills its group and the child and reaps it.
class Child {
 public:
  Child(pid_t pid, UniqueFd pidfd) : m_pid(pid), m_pidfd(std::move(pidfd)) {}
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  ~Child();

  pid_t pid() const { return m_pid; }
  int pidfd() const { return m_pidfd.get(); }
  bool reaped() const { return m_reaped; }

  // SIGKILL to the child's whole process group. Only while unreaped, so the id cannot have been
  // reused by an unrelated group.
  void kill_group();
  // SIGKILL to the child itself (unreaped only).
  void kill();
  // SIGTERM to the child itself (unreaped only).
  void terminate();
  // Waits until the child has ended and reaps it; returns the wait status in waitid's form.
  Result<siginfo_t> reap();
  // After kill_group(): waits until no process of the child's group runs any more (zombies do
  // not count), at most `bound`. A killed process takes a moment to die, longer on a busy
  // machine. False when one still ran at the bound.
  bool wait_group_gone(std::chrono::milliseconds bound) const;

 private:
  pid_t m_pid = -1;
  UniqueFd m_pidfd;
  bool m_reaped = false;
};

// Starts the child on a thread of its own. The error is the operating system's text.
Result<Child> spawn_child(const SpawnRequest& request);

// For tests: each child that a start from the calling thread makes waits before its exec until a
// byte can be read from `fd`, as one held up by a hung file system would. -1 ends that.
void hold_starts_from_this_thread(int fd);

}  // namespace brenvik::sandbox
