#pragma once

// The notes a run's standard error may end with, shared by the runner and the helper.

#include <chrono>

namespace brenvik::sandbox {

inline constexpr const char* kTruncatedNote = "\n[output truncated]";
inline constexpr const char* kBackgroundStoppedNote =
    "\n[the command left background processes running; they were stopped]";
// Where a process left behind cannot be reached (it left the group of a program started
// directly), the note never claims it was stopped.
inline constexpr const char* kBackgroundRunningNote =
    "\n[the command left background processes running; some could not be stopped and are still "
    "running]";

// How long processes a program left may go on after it ended, before they are counted as left
// running and stopped.
inline constexpr std::chrono::milliseconds kLeftoverGrace{500};

}  // namespace brenvik::sandbox
