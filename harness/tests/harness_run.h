#pragma once

// Running commands and brenvik-harness through the shell and keeping what it prints.

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace brenvik::harness_test {

struct ShellRun {
  int status;
  std::string out;
};

// A shell command's exit status and standard output.
inline ShellRun run_shell(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe)
    return {-1, {}};
  std::string out;
  std::array<char, 4096> buffer{};
  size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
    out.append(buffer.data(), n);
  int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// The harness with these arguments (shell words); standard error is dropped.
inline ShellRun run_in_shell(const std::string& args) {
  return run_shell(std::string(BRENVIK_HARNESS) + " " + args + " 2>/dev/null");
}

}  // namespace brenvik::harness_test
