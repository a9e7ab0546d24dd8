#pragma once

// What other processes on the same data home record, told to this process's listeners, so that a
// second window (and the phones connected to it) follows the first one's runs: their approvals,
// transcripts and ends. Each look reads what other connections appended to the ledger since the
// last look (store/foreign_appends.h), so every event is announced once by each process: its runs
// announce the events of their sessions that it recorded itself (store/foreign_appends.h's
// appended_here), this announces every event that another process recorded, a run going here or
// not, and this process's methods announce nothing.
//
//   ForeignEvents foreign(store, home_lock, running_here, send);
//   foreign.start();   // from the ledger's end: nothing recorded before is told
//   foreign.look();    // every kForeignLook while anything listens and another process is on
//                      // the data home
//   foreign.stop();    // nobody listens any more
//
// Of another process's events it announces, in seq order: the "ledger" notice of each event of a
// session; after an "approval.requested", the "approval" notice while that request is pending;
// after a "run.ended", the "run" notice that process sent itself ("Done", "LimitReached", or the
// recorded error). A run that pauses records no end: once the other process no longer claims the
// session (the run paused, or that process is gone), "run" with "Waiting" is announced, unless
// this process runs the session by then, whose run tells its own end, or the session's last run
// has ended (a run of this process took it up and told its end), or `end_let_go` ended it (the
// process is gone and the run waited for nothing).
//
// Not thread-safe: one owner calls it, under a lock of its own when several threads do.

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "daemon/home_lock.h"
#include "store/foreign_appends.h"
#include "store/ledger_reads.h"
#include "store/store.h"

namespace brenvik::daemon {

// How often the ledger is looked at while anything listens and another process holds the data
// home, or has just opened its lock file (and may not hold it yet: kForeignOpened).
inline constexpr std::chrono::milliseconds kForeignLook{250};
inline constexpr std::chrono::milliseconds kForeignOpened{1000};
// How long a process alone on its data home sleeps between looks: long while an open of the lock
// file wakes it, short enough for a second process to be heard within two seconds while not.
inline constexpr std::chrono::milliseconds kForeignAlone{30'000};
inline constexpr std::chrono::milliseconds kForeignAloneUnwatched{1500};

class ForeignEvents {
 public:
  using Send = std::function<void(const JsonValue&)>;
  using RunningHere = std::function<bool(const std::string& session)>;
  // Ends, and tells, the runs of a session another process let go without recording their end,
  // when nothing waits in it any more: that process is gone. Whether it ended any.
  using EndLetGo = std::function<bool(const std::string& session)>;

  // `claims` tells which sessions other processes run; `running_here` whether this one does.
  ForeignEvents(Store store, const HomeLock& claims, RunningHere running_here, Send send,
                EndLetGo end_let_go = {});

  // Begins at the ledger's end, when not watching yet, following the runs of other processes
  // that wait for a decision or are to carry out a call the person approved. A store failure
  // leaves it not watching; the next look begins then.
  void start();
  // Forgets where it stood and the runs it followed.
  void stop();
  bool watching() const { return m_watching; }
  // How many looks read the ledger, for tests.
  size_t looks() const { return m_looks; }

  // Announces what other processes recorded since the last look (see above). A store failure
  // announces nothing and leaves it where it was, to be read again at the next look. The
  // sessions whose run another process gave up without recording its end, each once: a session
  // whose events this look read counts only from the next look, unless no other process holds
  // the data home any more.
  std::vector<std::string> look();

 private:
  void announce(const StoredEvent& event, std::set<std::string>& let_go);
  void announce_approval(const StoredEvent& event);

  Store m_store;
  const HomeLock& m_claims;
  RunningHere m_running_here;
  Send m_send;
  EndLetGo m_end_let_go;
  bool m_watching = false;
  size_t m_looks = 0;
  // Sessions whose run another process is believed to run: each one's is announced when it ends,
  // so at most the sessions other processes claim, and those of the last look.
  std::set<std::string> m_runs;
};

}  // namespace brenvik::daemon
