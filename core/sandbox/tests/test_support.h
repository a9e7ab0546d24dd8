#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/sandbox/runner.h"

namespace brenvik::sandbox::testing {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempTree {
 public:
  TempTree();
  ~TempTree();
  const std::filesystem::path& root() const { return m_root; }
  std::filesystem::path make_dir(const std::string& relative) const;
  std::filesystem::path write_file(const std::string& relative, const std::string& text) const;

 private:
  std::filesystem::path m_root;
};

std::string read_file(const std::filesystem::path& path);

// Live processes (zombies aside, but not a process whose threads outlive its leader) whose
// environment holds `mark`.
std::vector<pid_t> processes_with_mark(const std::string& mark);
// Live processes (as above) in the process group.
std::vector<pid_t> processes_in_group(pid_t pgid);

// The Landlock ABI of this kernel, 0 when Landlock is missing or disabled.
int kernel_abi();

// Starts this test program again in a fresh process (so no thread of ours is copied by a fork)
// that runs only the disabled test `test`, with the extra environment variables. `before_exec`
// runs in the forked child first; when it answers false the child exits with kInnerNotSetUp.
inline constexpr int kInnerNotSetUp = 100;
pid_t start_inner(const std::string& test,
                  const std::vector<std::pair<std::string, std::string>>& env,
                  const std::function<bool()>& before_exec = {});
// The inner run's exit code (0: its test passed), or 200 when it was killed.
int wait_inner(pid_t pid);

// Points the runner at the real executable and, after each case, checks that no process
// started by it is left.
class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A request for `program` with the case's mark in its environment.
  ProcessRequest request(std::string program, std::vector<std::string> args = {}) const;
  // Runs /bin/sh -c script.
  ProcessRequest shell(std::string script) const;

  std::string m_mark;
  TempTree m_tree;
};

}  // namespace brenvik::sandbox::testing
