#pragma once

// The part of a start that runs in the child before its exec. The child shares our memory and
// runs while our other threads do, so it runs code that no sanitizer instruments and only
// makes system calls: no allocation, no lock, no handler of ours.

#include <sys/types.h>

namespace brenvik::sandbox {

struct ChildPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;      // null: ours
  int streams[3] = {-1, -1, -1};  // each 3 or above, so none stands where another goes
  int hold_fd = -1;               // tests: a byte to read before the exec
  pid_t parent = -1;              // this process
  volatile int error = 0;         // set by the child when it ends without the exec
};

// Starts the child on a stack of its own without copying our address space, and returns once it
// has run its exec or ended: its pid, with a pidfd for it in `pidfd`, or -1 with errno set. The
// child's parent-death signal is tied to the calling thread, which must outlive the child. Every
// signal must be blocked in the calling thread.
pid_t start_child(ChildPlan& plan, int& pidfd);

}  // namespace brenvik::sandbox
