#pragma once

// What other connections to the database (other processes on the same data home) append to the
// ledger, told apart from this handle's own appends, each event once.
//
//   TRY(watch_ledger(store));  // from the ledger's end: nothing older is told
//   ... now and then:
//   for (const StoredEvent& event : TRY(foreign_appends(store))) ...
//   unwatch_ledger(store);     // nobody asks any more
//
// The watch belongs to the handle (all its copies), so there is one per handle: it is kept with
// the handle's own appends, and every own commit after it stays known until it looks past it.
// A look first reads SQLite's `PRAGMA data_version`, which moves only when another connection
// commits; while it stands still every new event is this connection's own and nothing is read.
// Both are read under the store lock, so that none of this handle's commits falls in between.

#include <cstdint>
#include <optional>
#include <vector>

#include "base/result.h"
#include "store/ledger_reads.h"
#include "store/own_appends.h"
#include "store/store.h"

namespace brenvik {

// Begins the handle's watch at the ledger's last event (anew when one is on) and returns it.
Result<LedgerWatch> watch_ledger(Store& store);

// Ends the handle's watch; what it has not looked at yet is never told.
void unwatch_ledger(Store& store);

// Where the handle's watch stands, when one is on.
std::optional<LedgerWatch> ledger_watch(Store& store);

// The events after the watch that another connection committed, in seq order, and moves the
// watch past every event now in the ledger; on failure the watch stays where it was. Left out:
// this handle's own events and events whose body does not read. Fails when no watch is on.
Result<std::vector<StoredEvent>> foreign_appends(Store& store);

// Whether the event with this seq was appended through this handle's connection, the other side
// of foreign_appends: an event older than the kOwnCommitsKept newest commits of its own that the
// watch has looked past counts as its own.
bool appended_here(Store& store, uint64_t seq);

}  // namespace brenvik
