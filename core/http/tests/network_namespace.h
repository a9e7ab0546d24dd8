#pragma once

// For tests that make a network namespace of their own, where a test server at a second address
// on the loopback device stands for another computer.

#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cstring>
#include <functional>

namespace brenvik::testing {

// Adds `address` to the loopback device of the current network namespace and brings it up.
inline bool add_loopback_address(const char* address) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  ifreq up{};
  std::strncpy(up.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &up) == 0;
  up.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &up) == 0;
  ifreq alias{};
  std::strncpy(alias.ifr_name, "lo:1", IFNAMSIZ - 1);
  auto* in = reinterpret_cast<sockaddr_in*>(&alias.ifr_addr);
  in->sin_family = AF_INET;
  ok = ok && ::inet_pton(AF_INET, address, &in->sin_addr) == 1;
  ok = ok && ::ioctl(fd, SIOCSIFADDR, &alias) == 0;
  ::close(fd);
  return ok;
}

// What run_elsewhere answers when no network namespace can be made here.
inline constexpr int kNoNamespace = 2;

// Runs `body` in a child process, in a network namespace of its own (inside a user namespace
// where a plain one is not allowed) whose loopback device also holds `address`, with no proxy
// variables; answers the exit code, `body`'s return (1 when it throws), or -1 when the child
// did not exit.
inline int run_elsewhere(const char* address, const std::function<int()>& body) {
  pid_t child = ::fork();
  if (child < 0)
    return -1;
  if (child == 0) {
    if ((::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) ||
        !add_loopback_address(address))
      ::_exit(kNoNamespace);
    for (const char* name :
         {"http_proxy", "https_proxy", "ALL_PROXY", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy"})
      ::unsetenv(name);
    int code = 1;
    try {
      code = body();
    } catch (...) {
    }
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace brenvik::testing
