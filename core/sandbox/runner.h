#pragma once

// Runs every outside program the system starts: a clean environment, bounded captures of its
// output, a time-out and cancellation, confinement through the sandbox helper where the kernel
// offers it, and the kill of everything the program left behind.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "core/sandbox/policy.h"
#include "core/sandbox/support.h"

namespace brenvik::sandbox {

inline constexpr size_t kCaptureLimit = 65536;
inline constexpr size_t kReadChunk = 8192;

// How long a run may take. It has no default, so a request that forgets it does not compile
// (rather than being killed at once); any duration converts to it. Durations beyond a year are
// taken as a year, so a deadline can always be computed.
class RunTimeout {
 public:
  static constexpr std::chrono::milliseconds kLongest = std::chrono::hours(24 * 365);

  template <typename Rep, typename Period>
  RunTimeout(std::chrono::duration<Rep, Period> value)  // NOLINT(google-explicit-constructor)
      : m_value(std::chrono::duration<double>(value) >= std::chrono::duration<double>(kLongest)
                    ? kLongest
                    : std::chrono::duration_cast<std::chrono::milliseconds>(value)) {}

  std::chrono::milliseconds value() const { return m_value; }

 private:
  std::chrono::milliseconds m_value;
};

// Built with designated initialisers: {.program = ..., .cwd = ..., .timeout = ...}.
struct ProcessRequest {
  std::string program{};  // name (looked up in the child's PATH) or path
  std::vector<std::string> args{};
  std::filesystem::path cwd{};                             // empty: the caller's own
  std::vector<std::pair<std::string, std::string>> env{};  // added after the allow-list, in order
  std::stop_token cancel{};
  std::optional<SandboxPolicy> policy{};  // absent: unconfined
  RunTimeout timeout;                     // from the moment the child started
  // Standard input of the child: a descriptor of the caller's, borrowed for the start (the
  // child gets its own copy), such as the read end of a pipe; -1: the null device.
  int stdin_fd = -1;
};

// Which sandbox a run was in.
enum class Confinement {
  kNone,      // started directly
  kLandlock,  // started through the sandbox launcher
};

// "none" or "landlock".
const char* to_string(Confinement confinement);
std::ostream& operator<<(std::ostream& out, Confinement confinement);

struct ProcessOutput {
  std::string stdout_text;
  std::string stderr_text;
  std::optional<int32_t> code;  // present when the child exited on its own
  Confinement sandbox = Confinement::kNone;
  bool timed_out = false;
  bool cancelled = false;
};

// The output of one pipe, as much as fits.
struct CapturedOutput {
  std::string data;  // at most kCaptureLimit bytes
  bool truncated = false;

  void append(std::string_view chunk);
};

// Runs one program to its end. Fails with "cannot start {program}: {reason}" when it cannot be
// started (nothing else runs then), or with the system's error text when waiting fails.
Result<ProcessOutput> run_sandboxed(const ProcessRequest& request);

// True when the launcher can confine a program on this computer. The first call in a process
// runs the probe (blocking its caller; concurrent callers wait for it); later calls return the
// stored answer.
bool probe_landlock();

// probe_landlock's answer once the probe has run, without waiting for it: none while it has not
// been asked for or still runs.
std::optional<bool> landlock_probe_result();

// The probe's full answer: what the sandbox enforces here.
const SandboxSupport& sandbox_support();

// BRENVIK_SANDBOX_LAUNCHER when set, as it is; otherwise the running program's own executable.
Result<std::filesystem::path> sandbox_launcher_path();

// What became of processes a program left holding its output.
enum class Leftovers {
  kNone,          // none held the output after the program ended
  kStopped,       // they were stopped
  kStillRunning,  // some could not be reached and still run
};

// The text of one pipe: lossy UTF-8, then "\n[output truncated]" when truncated, then the note
// on leftovers (stderr only).
std::string output_text(const CapturedOutput& output, Leftovers leftovers);

}  // namespace brenvik::sandbox
