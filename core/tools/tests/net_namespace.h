#pragma once

// A network namespace of a test's own: a thread moved into a new one, with the `ip` command run
// inside it, so that a test can give this "computer" addresses other than 127.0.0.1 without
// touching the real computer's network.

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace brenvik::tools::testing {

// Runs the `ip` command with the words, without a shell, in the calling thread's namespace;
// true when it succeeds.
inline bool ip(std::vector<std::string> words) {
  std::string program;
  for (const char* candidate : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (::access(candidate, X_OK) == 0) {
      program = candidate;
      break;
    }
  if (program.empty())
    return false;
  words.insert(words.begin(), program);
  std::vector<char*> argv;
  for (std::string& word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0)
    return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR)
      return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs `body` on a thread of its own inside a new network namespace whose loopback is up; the
// threads it starts share the namespace. False, with `body` never run, where no namespace can
// be made (no privilege, no `ip` command).
template <typename Body>
bool in_own_net_namespace(Body body) {
  bool made = false;
  std::thread thread([&] {
    if (::unshare(CLONE_NEWNET) != 0 || !ip({"link", "set", "lo", "up"}))
      return;
    made = true;
    body();
  });
  thread.join();
  return made;
}

}  // namespace brenvik::tools::testing
