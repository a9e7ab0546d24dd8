#pragma once

// The process list as /proc shows it: enough of each process to find a group's members or a
// parent's children. Async-signal-unsafe (it allocates); fine between fork and exec only in a
// single-threaded process.

#include <sys/types.h>

#include <functional>

namespace brenvik::sandbox {

struct ProcessInfo {
  pid_t pid = 0;
  // 'Z' zombie, 'X' dead, anything else alive. A leader that ended while other threads of its
  // process run on has the state of one of them.
  char state = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;

  bool alive() const { return state != 'Z' && state != 'X'; }
};

// Calls `visit` for every process listed (one that ends meanwhile is skipped) until it answers
// false. False when /proc cannot be read.
bool for_each_process(const std::function<bool(const ProcessInfo&)>& visit);

// Whether the process holds a descriptor of the same open pipe or file as `fd` of ours. True
// when its descriptors cannot be seen, so that a caller never says less than what may be.
bool holds_same_file(pid_t pid, int fd);

}  // namespace brenvik::sandbox
