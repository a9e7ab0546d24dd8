/*
 * Helpers for the sandbox tests: a temporary tree removed on destruction, whole-file reading, a
 * /proc scan that finds live processes by an environment mark or by process group, a Landlock ABI
 * query, and a way to rerun this test binary as a child for one disabled test. RunnerTest ties
 * them together: SetUp points the runner at the launcher and makes a fresh mark, request puts that
 * mark into each child's environment, and TearDown scans /proc for it so that a process left
 * running fails the case. The scan reads each process's stat to skip zombies, and falls back to a
 * live thread when only the leader has ended.
 */
#include "core/sandbox/tests/test_support.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "base/id.h"
#include "core/sandbox/landlock.h"

namespace brenvik::sandbox::testing {

// mkdtemp fills in the XXXXXX in place, so pattern then holds the created folder; canonical
// resolves symlinks so the root and every path built from it have no symlinked part.
TempTree::TempTree() {
  std::string pattern = (std::filesystem::temp_directory_path() / "brenvik-sbx-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  m_root = std::filesystem::canonical(pattern);
}

// The error_code overload keeps a failed removal from throwing out of the destructor.
TempTree::~TempTree() {
  std::error_code ec;
  std::filesystem::remove_all(m_root, ec);
}

std::filesystem::path TempTree::make_dir(const std::string& relative) const {
  auto path = m_root / relative;
  std::filesystem::create_directories(path);
  return path;
}

// Missing parent folders are created first, so a path like home/.ssh/id_ed25519 needs no make_dir;
// the file is truncated, written in binary mode and closed at the end of the statement.
std::filesystem::path TempTree::write_file(const std::string& relative,
                                           const std::string& text) const {
  auto path = m_root / relative;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

namespace {

// The state letter and process group of a /proc/<pid>/stat or /proc/<pid>/task/<tid>/stat file.
bool stat_of(const std::filesystem::path& file, char& state, pid_t& pgid) {
  std::string stat = read_file(file);
  // The command name in parentheses may itself hold ')' or spaces, so the last ')' is used; the
  // state letter follows ") ", then the parent id and process group. Example: "42 (a) b) S 1 42"
  // gives state S and group 42.
  auto close = stat.rfind(')');
  if (close == std::string::npos)
    return false;
  std::istringstream rest(stat.substr(close + 2));
  pid_t ppid = 0;
  rest >> state >> ppid >> pgid;
  // False when any of the three fields is missing, for example when the process ended and its file
  // read empty.
  return static_cast<bool>(rest);
}

// A thread of the process that still runs, or empty. A leader that ended before its other
// threads shows as a zombie while they run on.
std::optional<std::filesystem::path> live_thread(const std::filesystem::path& process) {
  std::error_code ec;
  // With the error_code form a process that has already gone yields no entries instead of
  // throwing.
  for (const auto& task : std::filesystem::directory_iterator(process / "task", ec)) {
    char state = 0;
    pid_t pgid = 0;
    if (stat_of(task.path() / "stat", state, pgid) && state != 'Z' && state != 'X')
      return task.path();
  }
  return std::nullopt;
}

// `match` gets the process id, its group and the folder of the process or of a live thread.
template <typename Match>
std::vector<pid_t> live_processes(Match match) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only the all-digit names under /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    pid_t pid = std::stoi(name);
    char state = 0;
    pid_t pgid = 0;
    if (!stat_of(entry.path() / "stat", state, pgid))
      continue;
    // A process whose leader is a zombie or dead counts only if one of its threads still runs, and
    // then that thread's folder goes to match.
    auto thread =
        state == 'Z' || state == 'X' ? live_thread(entry.path()) : std::optional(entry.path());
    if (thread && match(pid, pgid, *thread))
      found.push_back(pid);
  }
  return found;
}

}  // namespace

std::vector<pid_t> processes_with_mark(const std::string& mark) {
  // The mark is searched as a substring of the NUL-separated environment, where request put it as
  // the value of BRENVIK_TEST_MARK; an environment that cannot be read comes back empty and never
  // matches.
  return live_processes([&](pid_t, pid_t, const std::filesystem::path& thread) {
    std::string environ = read_file(thread / "environ");
    return environ.find(mark) != std::string::npos;
  });
}

std::vector<pid_t> processes_in_group(pid_t pgid) {
  return live_processes(
      [&](pid_t, pid_t group, const std::filesystem::path&) { return group == pgid; });
}

int kernel_abi() {
  long abi = landlock::query_abi();
  // A negative answer from query_abi becomes 0, which Holds treats as Landlock missing.
  return abi < 0 ? 0 : static_cast<int>(abi);
}

pid_t start_inner(const std::string& test,
                  const std::vector<std::pair<std::string, std::string>>& env,
                  const std::function<bool()>& before_exec) {
  // The running binary's path is read before the fork, and the child execs that same file.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args = {self, "--gtest_also_run_disabled_tests",
                                   "--gtest_filter=" + test};
  // The parent returns here with the child's pid, or -1 when fork fails; only the child continues.
  pid_t pid = ::fork();
  if (pid != 0)
    return pid;
  // setenv after the fork changes only the child's environment, which execv then passes on.
  for (const auto& [name, value] : env)
    ::setenv(name.c_str(), value.c_str(), 1);
  if (before_exec && !before_exec())
    ::_exit(kInnerNotSetUp);
  std::vector<char*> argv;
  for (auto& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  ::execv(self.c_str(), argv.data());
  ::_exit(127);
}

int wait_inner(pid_t pid) {
  int status = 0;
  // Retries waitpid when a signal interrupts it; a child that did not exit normally, such as one
  // killed by SIGKILL, gives 200.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

void RunnerTest::SetUp() {
  ::setenv("BRENVIK_SANDBOX_LAUNCHER", BRENVIK_LAUNCHER, 1);
  // Every case gets its own mark, which request puts into each child's environment and TearDown
  // searches for.
  m_mark = new_id("mark");
}

void RunnerTest::TearDown() {
  // Any live process, or live thread, still carrying this case's mark fails the case.
  EXPECT_TRUE(processes_with_mark(m_mark).empty()) << "a started process was left behind";
}

// Each request starts in the tree's root with a 60-second timeout and an environment that holds
// only the mark, so callers such as Holds append to env rather than replace it.
ProcessRequest RunnerTest::request(std::string program, std::vector<std::string> args) const {
  return ProcessRequest{.program = std::move(program),
                        .args = std::move(args),
                        .cwd = m_tree.root(),
                        .env = {{"BRENVIK_TEST_MARK", m_mark}},
                        .timeout = std::chrono::seconds(60)};
}

ProcessRequest RunnerTest::shell(std::string script) const {
  return request("/bin/sh", {"-c", std::move(script)});
}

}  // namespace brenvik::sandbox::testing
