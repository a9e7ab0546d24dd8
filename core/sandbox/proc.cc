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

bool read_stat(const std::string& path, ProcessInfo& info) {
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

// Calls `visit` with the folder of each thread of the process until it answers false.
template <typename Visit>
void for_each_thread(const std::string& process, Visit visit) {
  std::string folder = process + "/task";
  DIR* tasks = ::opendir(folder.c_str());
  if (tasks == nullptr)
    return;
  while (dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] != '.' && !visit(folder + "/" + entry->d_name))
      break;
  }
  ::closedir(tasks);
}

// What a descriptor table shows of one of our files.
enum class Table { kUnreadable, kEmpty, kListed, kHolds };

Table scan_table(const std::string& folder, const struct stat& ours) {
  DIR* fds = ::opendir(folder.c_str());
  if (fds == nullptr)
    return Table::kUnreadable;
  Table table = Table::kEmpty;
  while (dirent* entry = ::readdir(fds)) {
    if (entry->d_name[0] == '.')
      continue;
    table = Table::kListed;
    struct stat theirs {};
    if (::fstatat(::dirfd(fds), entry->d_name, &theirs, 0) == 0 && theirs.st_dev == ours.st_dev &&
        theirs.st_ino == ours.st_ino) {
      table = Table::kHolds;
      break;
    }
  }
  ::closedir(fds);
  return table;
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
    std::string process = "/proc/" + std::string(name);
    ProcessInfo info;
    if (!read_stat(process + "/stat", info))
      continue;
    // A leader that ended before its other threads shows as a zombie while they run on.
    if (!info.alive()) {
      for_each_thread(process, [&](const std::string& thread) {
        ProcessInfo task;
        if (read_stat(thread + "/stat", task) && task.alive())
          info.state = task.state;
        return !info.alive();
      });
    }
    if (!visit(info))
      break;
  }
  ::closedir(proc);
  return true;
}

bool holds_same_file(pid_t pid, int fd) {
  struct stat ours {};
  if (::fstat(fd, &ours) != 0)
    return false;
  std::string process = "/proc/" + std::to_string(pid);
  Table table = scan_table(process + "/fd", ours);
  if (table != Table::kEmpty)
    return table != Table::kListed;
  // A leader that ended has no table left, while its other threads run on with theirs. The
  // first thread with one decides, so a process of many threads costs one table.
  for_each_thread(process, [&](const std::string& thread) {
    Table theirs = scan_table(thread + "/fd", ours);
    if (theirs == Table::kEmpty)
      return true;
    table = theirs;
    return false;
  });
  return table == Table::kHolds || table == Table::kUnreadable;
}

}  // namespace brenvik::sandbox
