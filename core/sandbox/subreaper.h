#pragma once

// How the helper outlives the program it starts, so that nothing the program starts outlives the
// helper. The helper is a child subreaper: every orphan of the program's tree becomes its child,
// whatever session or group it made for itself, so the helper can find, stop and reap them all.

#include <chrono>
#include <functional>

namespace brenvik::sandbox {

// How the program's run ended.
struct ProgramEnd {
  int status = 0;  // the program's wait status
  // Processes the program left were still running after the grace and were killed, and one of
  // them still held our standard output or error.
  bool left_holding_output = false;
  // A stop request (SIGTERM, or the death of our parent) ended the run; everything was killed.
  bool stopped = false;
};

// Marks the calling process a child subreaper and forks; the child calls `start`, which must exec
// or _exit. Until the child ends, the caller passes the common catchable signals on to it
// (hang-up, interrupt, quit, the two user signals, alarm, window change, continue); SIGTERM
// instead stops the child and everything else at once. Then the processes it left get `grace`
// to end on their own; the rest are killed and all are reaped. Returns -1 (errno set) when the
// child cannot be forked.
int run_as_subreaper(const std::function<void()>& start, std::chrono::milliseconds grace,
                     ProgramEnd& end);

// Ends the calling process the way the program ended: its exit code, or death by its signal.
[[noreturn]] void end_like(int status);

}  // namespace brenvik::sandbox
