#include "store/foreign_appends.h"

#include <algorithm>
#include <utility>

#include "base/hex.h"
#include "ledger/event.h"

namespace brenvik {
namespace {

Result<int64_t> data_version(sql::Connection& conn) {
  auto stmt = TRY(conn.cached("PRAGMA data_version"));
  TRY(stmt.step_row());
  return stmt.column_int(0);
}

}  // namespace

Result<LedgerWatch> watch_ledger(Store& store) {
  return store.read_with_own_appends(
      [](sql::Connection& conn, OwnAppends& own) -> Result<LedgerWatch> {
        LedgerWatch watch;
        watch.data_version = TRY(data_version(conn));
        auto stmt = TRY(conn.cached("SELECT coalesce(max(seq), 0) FROM ledger"));
        TRY(stmt.step_row());
        watch.through = TRY(stmt.column_u64(0));
        own.set_watch(watch);
        return watch;
      });
}

void unwatch_ledger(Store& store) {
  store.read_with_own_appends([](sql::Connection&, OwnAppends& own) { own.end_watch(); });
}

std::optional<LedgerWatch> ledger_watch(Store& store) {
  return store.read_with_own_appends([](sql::Connection&, OwnAppends& own) { return own.watch(); });
}

Result<std::vector<StoredEvent>> foreign_appends(Store& store) {
  return store.read_with_own_appends([&](sql::Connection& conn,
                                         OwnAppends& own) -> Result<std::vector<StoredEvent>> {
    if (!own.watch())
      return fail("the ledger is not watched");
    LedgerWatch watch = *own.watch();
    std::vector<StoredEvent> events;
    // Read before the events: a commit of another connection after this reading moves the
    // version, so the next look reads again.
    int64_t version = TRY(data_version(conn));
    if (version == watch.data_version) {
      // Nobody else committed since the last look: whatever is new is ours.
      watch.through = std::max(watch.through, own.newest());
      own.set_watch(watch);
      return events;
    }
    auto stmt = TRY(conn.cached("SELECT seq, body, hash FROM ledger WHERE seq > ?1 ORDER BY seq"));
    TRY(stmt.bind_u64(1, watch.through));
    uint64_t through = watch.through;
    while (TRY(stmt.step())) {
      uint64_t seq = TRY(stmt.column_u64(0));
      through = seq;
      // Every own commit after the watch is known, so nothing read here is forgotten.
      if (own.origin(seq) != OwnAppends::Origin::Other)
        continue;
      auto body = read_event_body(std::string_view(stmt.column_bytes(1)));
      if (!body)
        continue;  // verify reports it; a watch does not stop at it
      events.push_back(StoredEvent{seq, body->ts, std::move(body->session), std::move(body->kind),
                                   std::move(body->actor.t), std::move(body->data),
                                   to_hex(stmt.column_blob(2))});
    }
    own.set_watch(LedgerWatch{through, version});
    return events;
  });
}

bool appended_here(Store& store, uint64_t seq) {
  return store.read_with_own_appends([&](sql::Connection&, const OwnAppends& own) {
    return own.origin(seq) != OwnAppends::Origin::Other;
  });
}

}  // namespace brenvik
