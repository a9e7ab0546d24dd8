#pragma once

// What other connections to the database (other processes on the same data home) append to the
// ledger, told apart from this handle's own appends, each event once.
//
//   LedgerWatch watch = TRY(watch_ledger(store));  // from the ledger's end: nothing older is told
//   ... now and then:
//   for (const StoredEvent& event : TRY(foreign_appends(store, watch))) ...
//
// A look first reads SQLite's `PRAGMA data_version`, which moves only when another connection
// commits; while it stands still every new event is this connection's own and nothing is read.
// Both are read under the store lock, so that none of this handle's commits falls in between.

#include <cstdint>
#include <vector>

#include "base/result.h"
#include "store/ledger_reads.h"
#include "store/store.h"

namespace brenvik {

// Where a watch of the ledger stands.
struct LedgerWatch {
  uint64_t through = 0;      // every event up to this seq has been looked at
  int64_t data_version = 0;  // the connection's data version when the events were last read
};

// A watch from the ledger's last event on.
Result<LedgerWatch> watch_ledger(Store& store);

// The events after `watch.through` that another connection committed, in seq order, and moves the
// watch past every event now in the ledger; on failure the watch stays where it was. Left out:
// this handle's own events, events older than the newest kOwnAppendsKept of its own (which
// cannot be told apart any more), and events whose body does not read.
Result<std::vector<StoredEvent>> foreign_appends(Store& store, LedgerWatch& watch);

// Whether the event with this seq was appended through this handle's connection, the other side
// of foreign_appends: an event older than the newest kOwnAppendsKept of its own counts as its own.
bool appended_here(Store& store, uint64_t seq);

}  // namespace brenvik
