#pragma once

// The sandbox helper: the program's own executable started as "brenvik __sandbox [options] --
// program args...". It confines itself with Landlock, no-new-privileges and a socket filter,
// arranges to die with its parent, and replaces itself with the program.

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
  std::vector<std::string> read_only;   // "--ro": folders to read and execute from
  std::vector<std::string> read_files;  // "--rf": single files to read
  std::vector<std::string> writable;    // "--rw": folders to read, write, create and delete in
  bool network = false;                 // "--net"
  bool probe = false;                   // "--probe"
  std::vector<std::string> command;     // after "--": the program, then its arguments
};

// Parses the arguments after "__sandbox". Empty when an option word is unknown or not valid
// UTF-8 (the helper then exits with kHelperBadCommandLine). Paths and the command are raw.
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

// Runs the helper with the arguments after "__sandbox". Returns an exit code; returns only when
// it does not replace itself with the program.
int run_sandbox_helper(std::span<const char* const> args);

// Called first thing in main(): when argv[1] is exactly "__sandbox", runs the helper and ends the
// process with its code; otherwise returns.
void run_sandbox_helper_if_requested(int argc, char** argv);

}  // namespace brenvik::sandbox
