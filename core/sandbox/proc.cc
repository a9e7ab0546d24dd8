#include "core/sandbox/proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "base/unique_fd.h"

namespace brenvik::sandbox {

namespace {

bool read_stat(std::string_view pid, ProcessInfo& info) {
  std::string path = "/proc/" + std::string(pid) + "/stat";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid())
    return false;
  char buffer[512];
  ssize_t n = ::read(fd.get(), buffer, sizeof(buffer) - 1);
  if (n <= 0)
    return false;
  buffer[n] = '\0';
  // "pid (name) state ppid pgrp ...": the name may hold anything, so read after its last ')'.
  std::string_view stat(buffer, static_cast<size_t>(n));
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos)
    return false;
  long self = 0, ppid = 0, pgrp = 0;
  char state = 0;
  if (std::sscanf(buffer, "%ld", &self) != 1 ||
      std::sscanf(buffer + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3)
    return false;
  info = ProcessInfo{static_cast<pid_t>(self), state, static_cast<pid_t>(ppid),
                     static_cast<pid_t>(pgrp)};
  return true;
}

}  // namespace

bool for_each_process(const std::function<bool(const ProcessInfo&)>& visit) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr)
    return false;
  while (dirent* entry = ::readdir(proc)) {
    std::string_view name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos)
      continue;
    ProcessInfo info;
    if (read_stat(name, info) && !visit(info))
      break;
  }
  ::closedir(proc);
  return true;
}

bool holds_same_file(pid_t pid, int fd) {
  struct stat ours {};
  if (::fstat(fd, &ours) != 0)
    return false;
  std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = ::opendir(folder.c_str());
  if (fds == nullptr)
    return true;
  bool found = false;
  while (dirent* entry = ::readdir(fds)) {
    if (entry->d_name[0] == '.')
      continue;
    struct stat theirs {};
    if (::fstatat(::dirfd(fds), entry->d_name, &theirs, 0) == 0 && theirs.st_dev == ours.st_dev &&
        theirs.st_ino == ours.st_ino) {
      found = true;
      break;
    }
  }
  ::closedir(fds);
  return found;
}

}  // namespace brenvik::sandbox
