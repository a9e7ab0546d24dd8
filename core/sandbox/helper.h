#pragma once

// The sandbox helper: the program's own executable started as "brenvik __sandbox [options] --
// program args...". It starts the program as its child, confined by Landlock, no-new-privileges
// and a system-call filter, and stays its parent: as a child subreaper it inherits whatever the
// program leaves behind, passes signals on, and when the program ends stops and reaps everything
// left (after a short grace), then ends as the program did. SIGTERM, or the death of whoever
// started the helper, stops them all at once. The runner names itself with "--parent": a helper
// that finds another parent (its starter died before it ran) runs nothing.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace brenvik::sandbox {

inline constexpr int kHelperBadCommandLine = 125;
inline constexpr int kHelperNotConfined = 126;
inline constexpr int kHelperCannotRun = 127;

struct HelperOptions {
  std::optional<pid_t> parent;          // "--parent": the process whose death ends the program
  std::vector<std::string> read_only;   // "--ro": folders to read and execute from
  std::vector<std::string> read_files;  // "--rf": single files to read
  std::vector<std::string> writable;    // "--rw": folders to read, write, create and delete in
  bool network = false;                 // "--net"
  bool probe = false;                   // "--probe"
  std::vector<std::string> command;     // after "--": the program, then its arguments
};

// Parses the arguments after "__sandbox". Empty when an option word is unknown or not valid
// UTF-8, or the value of "--parent" is not a process id (the helper then exits with
// kHelperBadCommandLine). Paths and the command are raw.
std::optional<HelperOptions> parse_helper_options(std::span<const char* const> args);

// What the helper asks Landlock to rule on a kernel with the given ABI (negative or 0: none).
struct LandlockPlan {
  int abi = 0;  // clamped to 0..9
  uint64_t handled_fs = 0;
  uint64_t handled_net = 0;
  uint64_t scoped = 0;

  bool enforced() const { return abi > 0; }
  // Every right asked for is handled; otherwise the sandbox is only partly enforced.
  bool full(bool network_allowed) const;
};

LandlockPlan plan_landlock(long abi, bool network_allowed);

// Runs the helper with the arguments after "__sandbox". Returns an exit code (the program's own
// after a run); does not return when the program died of a signal: the helper dies of it too.
int run_sandbox_helper(std::span<const char* const> args);

// Called first thing in main(): when argv[1] is exactly "__sandbox", runs the helper and ends the
// process with its code; otherwise returns.
void run_sandbox_helper_if_requested(int argc, char** argv);

}  // namespace brenvik::sandbox
